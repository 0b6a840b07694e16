"""Python's pytds, a TDS client that shares no code with FreeTDS, against the test server."""

import datetime
import decimal
import tempfile
import threading
import unittest

import pytds

from tds_fixture import DATABASE, PASSWORD, USER, ServerTestCase, TdsServer, make_certificates

# pytds writes %s markers; the lookups' texts otherwise as the program sends them.
PERSON = "select E_First, E_Last, company_id from respperson where e_email = %s and passwor = %s"
# Connections opened at once by the concurrency test, and statements each runs.
CLIENTS, ROUNDS = 4, 20


class PytdsClient(ServerTestCase):
    def connect(self, **login):
        options = dict(dsn="127.0.0.1", port=self.server.port, database=DATABASE,
                       user=USER, password=PASSWORD, login_timeout=10, autocommit=True)
        options.update(login)
        return pytds.connect(**options)

    def test_parameterised_query_reads_nulls_and_unicode(self):
        cases = [("cy@example.com", "secret3", [(None, "Cole", 30)]),
                 ("zoe@example.com", "secret4", [("Zoë", "Ångström", 40)]),
                 ("ken@example.com", "secret5", [("渡辺", "健", 50)]),
                 ("ken@example.com", "wrong", [])]
        with self.connect() as connection, connection.cursor() as cursor:
            for email, password, rows in cases:
                with self.subTest(email=email):
                    cursor.execute(PERSON, (email, password))
                    self.assertEqual([tuple(r) for r in cursor.fetchall()], rows)
            cursor.execute("select n_company from customer where customer_id = %s", (3,))
            self.assertEqual(cursor.fetchall()[0][0], "Café Müller & Söhne")
            long_text = "渡辺" * 5000
            cursor.execute("select %s", (long_text,))
            self.assertEqual(cursor.fetchone()[0], long_text)

    def test_parameters_and_columns_keep_their_types(self):
        cases = [("select %s, %s", (None, "x"), (None, "x")),
                 ("select coalesce(%s, 'was null')", (None,), ("was null",)),
                 ("select %s * 4", (2 ** 31,), (2 ** 33,)),
                 ("select %s, %s", (-2 ** 31, 1.5), (-2 ** 31, 1.5)),
                 # SQLite keeps dates as ISO text.
                 ("select %s, %s", (datetime.datetime(2024, 5, 1, 13, 45, 30, 250000),
                                    decimal.Decimal("12.5")),
                  ("2024-05-01 13:45:30.250000", 12.5))]
        with self.connect() as connection, connection.cursor() as cursor:
            for sql, params, row in cases:
                with self.subTest(sql=sql, params=params):
                    cursor.execute(sql, params)
                    self.assertEqual(tuple(cursor.fetchone()), row)

    def test_refused_login_is_error_18456(self):
        for login in ({"password": "wrong"}, {"user": "nobody"}):
            with self.subTest(**login):
                with self.assertRaises(pytds.OperationalError) as caught:
                    self.connect(**login)
                self.assertEqual(caught.exception.number, 18456)
                self.assertIn("Login failed for user", str(caught.exception))

    def test_unknown_table_is_error_208(self):
        with self.connect() as connection, connection.cursor() as cursor:
            with self.assertRaises(pytds.ProgrammingError) as caught:
                cursor.execute("select * from nosuch where a = %s", (1,))
            self.assertEqual(caught.exception.number, 208)
            self.assertEqual(str(caught.exception), "Invalid object name 'nosuch'.")

    def test_connections_are_served_at_the_same_time(self):
        start = threading.Barrier(CLIENTS)
        failures = []

        def client(number):
            try:
                with self.connect() as connection, connection.cursor() as cursor:
                    start.wait()
                    for round_ in range(ROUNDS):
                        cursor.execute("select %s + %s", (number, round_))
                        if cursor.fetchone()[0] != number + round_:
                            failures.append((number, round_))
            except Exception as exc:  # reported below; a thread cannot fail the test
                failures.append(exc)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(failures, [])


class PytdsOverTls(unittest.TestCase):
    """The server's TLS as a client with its own TLS code sees it: the certificate verified
    against its root and the host name checked, for the login alone or the whole link."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory(prefix="tds-certs-")
        cls.root, cert, key = make_certificates(cls.certs.name)
        cls.server = TdsServer(tls=(cert, key))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.certs.cleanup()

    def connect(self, **tls):
        # pytds checks the host name against DNS names only: localhost, not 127.0.0.1.
        return pytds.connect(dsn="localhost", port=self.server.port, database=DATABASE, user=USER,
                             password=PASSWORD, login_timeout=10, autocommit=True,
                             validate_host=True, **tls)

    def test_a_verified_login_runs_the_lookups_whether_the_rest_is_encrypted_or_not(self):
        for login_only in (False, True):
            with self.subTest(login_only=login_only), \
                    self.connect(cafile=self.root, enc_login_only=login_only) as connection, \
                    connection.cursor() as cursor:
                cursor.execute(PERSON, ("ann@example.com", "secret1"))
                self.assertEqual([tuple(r) for r in cursor.fetchall()], [("Ann", "Archer", 10)])

    def test_a_certificate_from_another_root_is_refused(self):
        other = tempfile.TemporaryDirectory(prefix="tds-certs-")
        self.addCleanup(other.cleanup)
        other_root, _, _ = make_certificates(other.name)
        # pytds lets pyOpenSSL's own error through.
        with self.assertRaises(Exception) as caught:
            self.connect(cafile=other_root)
        self.assertIn("certificate verify failed", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
