"""The program over loopback sockets: the page on both ports, TLS versions, files, limits."""
import gzip
import os
import socket
import ssl
import subprocess
import unittest

from harness import PATIENCE, Server


class ServingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        temp = os.path.join(cls.server.folder, "temp")
        os.makedirs(os.path.join(temp, "sub"))
        with open(os.path.join(temp, "sub", "photo.txt"), "w") as f:
            f.write("a photo")
        os.symlink(os.path.join(cls.server.folder, "key.pex"), os.path.join(temp, "key-link"))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0
        finally:
            cls.server.cleanup()

    def test_the_page_is_served_over_http_and_https_and_http_is_never_redirected(self):
        for tls in (False, True):
            connection = self.server.connection(tls)
            # Two requests on one connection: it is kept alive.
            for _ in range(2):
                connection.request("GET", "/m")
                response = connection.getresponse()
                body = response.read()
                self.assertEqual(response.status, 200, tls)
                self.assertIsNone(response.getheader("Location"))
                self.assertEqual(response.getheader("Server"), "New Application")
                self.assertIn(b"<title>New Application</title>", body)
                self.assertIn(b'id="boot"', body)
            connection.close()

    def test_the_page_is_compressed_only_for_a_browser_that_asks(self):
        # Brotli is decoded in the C++ tests (the standard library has no decoder).
        cases = (("gzip, deflate, br", "br"), ("gzip, deflate", "gzip"), ("gzip;q=0", None), ("identity", None))
        for accept, coding in cases:
            status, headers, body = self.server.request("GET", "/m", headers={"Accept-Encoding": accept})
            self.assertEqual(status, 200, accept)
            self.assertEqual(headers.get("Content-Encoding"), coding, accept)
            self.assertIn("Accept-Encoding", headers["Vary"], accept)
            if coding != "br":
                page = gzip.decompress(body) if coding else body
                self.assertIn(b'id="boot"', page, accept)

    def test_root_sends_the_browser_on_to_m_with_the_same_query(self):
        for tls in (False, True):
            status, headers, body = self.server.request("GET", "/?job=5&lang=en", tls=tls)
            self.assertEqual(status, 200)
            self.assertEqual(headers["Server"], "New Application")
            self.assertIn(b'location.replace("/m" + location.search)', body)
            self.assertIn(b'href="/m?job=5&amp;lang=en"', body)

    def test_every_answer_carries_the_server_header(self):
        for method, path in (("GET", "/nowhere"), ("POST", "/m/event"), ("GET", "/temp/../key.pex")):
            _, headers, _ = self.server.request(method, path, body=b"{}" if method == "POST" else None)
            self.assertEqual(headers["Server"], "New Application", path)

    def s_client(self, *flags):
        result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.server.https_port}",
                                 "-showcerts", *flags], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=PATIENCE)
        return result.returncode, result.stdout + result.stderr

    def test_tls_1_2_is_accepted_with_the_root_as_chain(self):
        code, output = self.s_client("-tls1_2")
        self.assertEqual(code, 0, output)
        self.assertRegex(output, r"Protocol\s*: TLSv1\.2")
        self.assertRegex(output, r"Cipher is ECDHE-(ECDSA|RSA)-(AES\d+-GCM|CHACHA20-POLY1305)")
        # Certificate and root: the chain has two entries.
        self.assertRegex(output, r"\n 1 s:CN = Job Images development root")

    def test_a_returning_tls_client_resumes_its_session_from_a_ticket(self):
        context = self.server.tls_context()
        context.maximum_version = ssl.TLSVersion.TLSv1_2

        def handshake(session=None):
            with socket.create_connection(("127.0.0.1", self.server.https_port), timeout=PATIENCE) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1", session=session) as tls:
                    return tls.session, tls.session_reused

        first, reused = handshake()
        self.assertFalse(reused)
        self.assertTrue(first.has_ticket)
        self.assertTrue(handshake(first)[1])

    def test_tls_1_3_and_1_1_are_refused_by_the_server(self):
        # SECLEVEL=0 lets this client offer TLS 1.1, so the refusal is the server's.
        for flags in (["-tls1_3"], ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"]):
            code, output = self.s_client(*flags)
            self.assertNotEqual(code, 0, flags)
            self.assertIn("alert protocol version", output, flags)

    def test_temp_files_are_served_and_no_name_reaches_a_file_outside(self):
        status, _, body = self.server.request("GET", "/temp/sub/photo.txt")
        self.assertEqual((status, body), (200, b"a photo"))
        with open(os.path.join(self.server.folder, "key.pex"), "rb") as f:
            key = f.read()
        for path in ("/temp/../key.pex", "/temp/sub/../../key.pex", "/temp/%2e%2e/key.pex",
                     "/temp/%2E%2E%2Fkey.pex", "/temp/..%2fkey.pex", "/temp/..%5ckey.pex",
                     "/temp//etc/passwd", "/temp/%2fetc%2fpasswd", "/temp/key-link",
                     "/temp/sub/photo.txt%00.png", "/temp/", "/temp/sub", "/temp/sub/"):
            status, _, body = self.server.request("GET", path)
            self.assertIn(status, (400, 404), path)
            self.assertNotIn(key[:40], body, path)

    def test_a_body_over_the_limit_gets_413(self):
        status, _, body = self.server.request("POST", "/m/event", body=b"x" * (64 * 1024 + 1))
        self.assertEqual((status, body), (413, b'{"error":"too-large"}'))
        # Refused on the header alone: the 17 MB are never sent.
        connection = self.server.connection()
        connection.putrequest("POST", "/m/camera")
        connection.putheader("Content-Length", str(17 * 1024 * 1024))
        connection.endheaders()
        self.assertEqual(connection.getresponse().status, 413)
        connection.close()

    def test_a_camera_frame_of_megabytes_is_taken_and_dropped(self):
        page = self.server.open_page()
        # A capture is a tap on the live picture: the picture page must be the one shown.
        page.follow(last="confirm customer")
        status, answer = page.capture("data:image/jpeg;base64," + "A" * (3 * 1024 * 1024))
        self.assertEqual(status, 200)
        self.assertEqual(answer["changes"], [])
        self.assertNotIn("AAAA", self.server.log())

    def test_a_malformed_event_gets_400_and_the_session_is_untouched(self):
        page = self.server.open_page()
        status, _, body = self.server.request("POST", "/m/event", body=b'{"session": "' + page.id.encode())
        self.assertEqual(status, 400, body)
        status, answer = page.send("UniBLogin", "click", {"UniUserName": "ann@example.com", "NoField": "x"})
        self.assertEqual((status, answer["error"]), (400, "bad-request"))
        status, answer = page.send("MainmForm", "show", seq=1)
        self.assertEqual((status, answer["focus"]), (200, "UnimTabLogin"))

    def test_a_request_not_framed_one_clear_way_gets_400_and_the_connection_closes(self):
        # Each would be answered 200 if the server guessed its framing, as a proxy might guess otherwise.
        long_target = b"/healthz?" + b"q" * (10 * 1024)
        cases = {
            "not HTTP": b"HELLO THERE\r\n\r\n",
            "xchunked": b"GET /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}",
            "chunked, identity": b"GET /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n"
                                 b"Content-Length: 2\r\n\r\n{}",
            "identity and a length": b"GET /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"
                                     b"Content-Length: 2\r\n\r\n{}",
            "chunked on HTTP/1.0": b"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                                   b"\r\n2\r\n{}\r\n0\r\n\r\n",
            "no Host": b"GET /healthz HTTP/1.1\r\n\r\n",
            "two Hosts": b"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
            # Request line and fields each under 16 KiB, together over it.
            "a 20 KiB header": b"GET " + long_target + b" HTTP/1.1\r\nHost: a\r\nX-Fill: " + b"f" * (10 * 1024) + b"\r\n\r\n",
        }
        for name, request in cases.items():
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.server.http_port),
                                                              timeout=PATIENCE) as s:
                s.sendall(request)
                reply = b""
                # Read to the end: a connection kept open fails here after PATIENCE seconds.
                while chunk := s.recv(4096):
                    reply += chunk
                self.assertTrue(reply.startswith(b"HTTP/1."), reply[:100])
                self.assertEqual(reply.split(b" ")[1], b"400", reply[:100])
                self.assertIn(b"Server: New Application", reply)
        # The same requests framed one clear way are served.
        status, _, _ = self.server.request("GET", "/healthz")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
