"""The HTTPS port's TLS stream over loopback: records cut at every place, answers larger than
the socket takes at once, close_notify and abrupt closes, one server for all."""
import os
import socket
import ssl
import struct
import time
import unittest

from harness import PATIENCE, Server

# A pause between single bytes long enough that the server reads them one by one.
BYTE_PAUSE = 0.0005
# A temp file larger than any socket buffer: its answer takes many writes.
LARGE_FILE = 3 * 1024 * 1024 + 17


class RawTls:
    """A TLS 1.2 client whose every byte on the wire is ours to place: records written one at
    a time and the TCP stream cut anywhere."""

    def __init__(self, server, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(("127.0.0.1", server.https_port))
        context = server.tls_context()
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="127.0.0.1")
        self.cut = None  # send the wire bytes this many at a time (None: as they come)

    def flush(self):
        data = self.outgoing.read()
        if not self.cut:
            return self.sock.sendall(data)
        for i in range(0, len(data), self.cut):
            self.sock.sendall(data[i:i + self.cut])
            time.sleep(BYTE_PAUSE)

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            self.incoming.write_eof()
        else:
            self.incoming.write(data)
        return data

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                return self.flush()
            except ssl.SSLWantReadError:
                self.flush()
                self.pump()

    def send(self, data, per_record=None):
        """data in records of per_record bytes each (None: as few records as TLS needs)."""
        step = per_record or len(data)
        for i in range(0, len(data), step):
            self.tls.write(data[i:i + step])
        self.flush()

    def read_some(self):
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                if not self.pump():
                    return b""

    def response(self, pending=b""):
        """(status, body, what followed it) of one answer with a Content-Length."""
        data = pending
        while b"\r\n\r\n" not in data:
            more = self.read_some()
            if not more:
                raise AssertionError(f"closed before the header: {data[:200]!r}")
            data += more
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
        while len(rest) < length:
            more = self.read_some()
            if not more:
                raise AssertionError(f"closed after {len(rest)} of {length} body bytes")
            rest += more
        return int(lines[0].split()[1]), rest[:length], rest[length:]

    def close(self):
        self.sock.close()


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


class TlsStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        temp = os.path.join(cls.server.folder, "temp")
        os.makedirs(temp)
        cls.large = bytes((i * 7 + i // 251) % 256 for i in range(LARGE_FILE))
        with open(os.path.join(temp, "large.bin"), "wb") as f:
            f.write(cls.large)
        cls.server.start()
        page = cls.server.get("/m").decode()
        cls.asset = page[page.index("/client/"):].split('"')[0]
        cls.asset_body = cls.server.get(cls.asset)

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0
        finally:
            cls.server.cleanup()

    def client(self, **options):
        client = RawTls(self.server, **options)
        self.addCleanup(client.close)
        return client

    def test_a_request_cut_at_every_byte_in_records_and_on_the_wire_is_answered_whole(self):
        # (bytes per record, bytes per TCP send): a record per byte; every record cut on the
        # wire, the handshake too; both at once.
        for per_record, cut in ((1, None), (None, 1), (1, 1)):
            with self.subTest(per_record=per_record, cut=cut):
                client = self.client()
                client.cut = cut
                client.handshake()
                client.send(get(self.asset), per_record)
                status, body, _ = client.response()
                self.assertEqual(status, 200)
                self.assertEqual(body, self.asset_body)

    def test_requests_in_one_record_and_one_across_two_are_answered_in_order(self):
        client = self.client()
        client.handshake()
        two = get(self.asset) + get("/nowhere")
        # Two requests in one record, then one cut in the middle of its header line.
        client.send(two)
        status, body, rest = client.response()
        self.assertEqual((status, body), (200, self.asset_body))
        self.assertEqual(client.response(rest)[0], 404)
        request = get(self.asset)
        client.send(request[:7])
        client.send(request[7:])
        self.assertEqual(client.response()[1], self.asset_body)

    def test_an_answer_larger_than_the_socket_takes_arrives_whole_to_a_slow_reader(self):
        client = self.client(receive_buffer=4096)
        client.handshake()
        client.send(get("/temp/large.bin"))
        # The server's socket fills while nothing is read: its writes must wait and go on.
        time.sleep(0.3)
        status, body, _ = client.response()
        self.assertEqual(status, 200)
        self.assertEqual(len(body), LARGE_FILE)
        self.assertEqual(body, self.large)

    def test_close_notify_is_answered_with_close_notify(self):
        client = self.client()
        client.handshake()
        client.send(get(self.asset))
        client.response()
        try:
            client.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        client.flush()
        # The server's close_notify, then the end of the TCP stream.
        while True:
            try:
                client.tls.unwrap()
                break
            except ssl.SSLWantReadError:
                self.assertTrue(client.pump(), "closed without close_notify")
        self.assertEqual(client.sock.recv(1), b"")

    def test_abrupt_closes_mid_record_and_mid_handshake_leave_the_server_serving(self):
        for stage in ("handshake", "record", "request"):
            with self.subTest(stage=stage):
                client = RawTls(self.server)
                if stage == "handshake":
                    try:
                        client.tls.do_handshake()
                    except ssl.SSLWantReadError:
                        pass
                    client.sock.sendall(client.outgoing.read()[:20])
                else:
                    client.handshake()
                    client.tls.write(get(self.asset))
                    wire = client.outgoing.read()
                    client.sock.sendall(wire[:len(wire) // 2] if stage == "record" else wire)
                # A reset, not a FIN: SO_LINGER with a zero time-out.
                client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
        status, _, body = self.server.request("GET", self.asset, tls=True)
        self.assertEqual((status, body), (200, self.asset_body))


if __name__ == "__main__":
    unittest.main()
