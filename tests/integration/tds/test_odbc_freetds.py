"""The FreeTDS ODBC driver against the TDS test server: the program's two lookups,
prepared statements, logins with awkward credentials, and the fault modes."""

import subprocess
import time
import unittest

import odbc_client
from tds_fixture import JOB_LOOKUP, PERSON_LOOKUP, ServerTestCase, TdsServer

# Every value of a row arrives as text (SQLGetData as SQL_C_WCHAR).
ANN = ("Ann", "Archer", "10", "1", "secret1", "101")


def natives(error):
    return [native for _, native, _ in error.records]


class LookupsThroughTheDriver(ServerTestCase):
    def connect(self):
        connection = odbc_client.Connection(self.server.odbc())
        self.addCleanup(connection.close)
        return connection

    def test_person_lookup_returns_one_row_per_location_link(self):
        cases = [
            ("ann@example.com", "secret1", [ANN]),
            ("bob@example.com", "secret2", [("Bob", "Baker", "20", "2", "secret2", "201"),
                                            ("Bob", "Baker", "20", "2", "secret2", "202")]),
            ("cy@example.com", "secret3", [(None, "Cole", "30", "3", "secret3", "301")]),
            ("zoe@example.com", "secret4", [("Zoë", "Ångström", "40", "4", "secret4", "401")]),
            ("ken@example.com", "secret5", [("渡辺", "健", "50", "5", "secret5", "501")]),
            ("User Name", "", [("Default", "User", "60", "6", "", "601")]),
            ("ann@example.com", "wrong", []),
            ("nolink@example.com", "secret7", []),
        ]
        connection = self.connect()
        for email, password, rows in cases:
            with self.subTest(email=email, password=password):
                self.assertEqual(connection.query(PERSON_LOOKUP, [email, password]), rows)

    def test_job_lookup_binds_an_integer(self):
        cases = [(5, [("1", "Acme Haulage Ltd")]), (42, [("3", "Café Müller & Söhne")]),
                 (2147483647, [("4", "Max Int Movers")]), (-7, [("1", "Acme Haulage Ltd")]),
                 (77, []), (0, [])]
        connection = self.connect()
        for job, rows in cases:
            with self.subTest(job=job):
                self.assertEqual(connection.query(JOB_LOOKUP, [job]), rows)

    def test_null_and_empty_parameters_stay_apart(self):
        sql = "select coalesce(?, 'was null'), length(?)"
        connection = self.connect()
        self.assertEqual(connection.query(sql, [None, None]), [("was null", None)])
        self.assertEqual(connection.query(sql, ["", ""]), [("", "0")])

    def test_prepared_statement_describes_its_columns_and_runs_again(self):
        columns, results = self.connect().prepared(JOB_LOOKUP, [(5,), (77,), (31,)])
        self.assertEqual(columns, 2)
        self.assertEqual(results, [[("1", "Acme Haulage Ltd")], [],
                                   [("2", "Hexadecimal Freight")]])

    def test_a_rejected_statement_reports_sql_servers_error(self):
        cases = [("select * from nosuch where a = ?", 208, "Invalid object name 'nosuch'."),
                 ("select nocolumn from customer where customer_id = ?", 207,
                  "Invalid column name 'nocolumn'."),
                 ("select from where ?", 102, "Incorrect syntax near")]
        connection = self.connect()
        for sql, number, text in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(odbc_client.OdbcError) as caught:
                    connection.query(sql, [1])
                self.assertIn(number, natives(caught.exception))
                self.assertIn(text, str(caught.exception))
        # The connection is still usable after the errors.
        self.assertEqual(connection.query(JOB_LOOKUP, [5]), [("1", "Acme Haulage Ltd")])

    def test_results_longer_than_a_packet_arrive_whole(self):
        connection = self.connect()
        rows = connection.query("with recursive n(i) as (select 1 union all select i + 1 "
                                "from n where i < ?) select i, 'row ' || i from n", [3000])
        self.assertEqual(len(rows), 3000)
        self.assertEqual(rows[-1], ("3000", "row 3000"))
        # Longer than NVARCHAR(4000), so sent as NVARCHAR(MAX). Built by the server:
        # FreeTDS itself cuts a text parameter to 4000 characters.
        long_text = connection.query("select replace(hex(zeroblob(?)), '00', 'Zoë')", [3000])
        self.assertEqual(long_text, [("Zoë" * 3000,)])


class LoginsThroughTheDriver(unittest.TestCase):
    def test_refused_logins_name_the_user(self):
        with TdsServer() as server:
            cases = [(server.odbc(password="wrong"), 18456, "Login failed for user 'jobimages'."),
                     (server.odbc(user="nobody"), 18456, "Login failed for user 'nobody'."),
                     (server.odbc(database="Other"), 4060, 'Cannot open database "Other"')]
            for text, number, message in cases:
                with self.subTest(message=message):
                    with self.assertRaises(odbc_client.OdbcError) as caught:
                        odbc_client.Connection(text)
                    self.assertIn(number, natives(caught.exception))
                    self.assertIn(message, str(caught.exception))

    def test_braced_password_may_hold_semicolon_brace_and_equals(self):
        # FreeTDS ends a braced value at the first "};" and reads "}}" as two braces.
        password = "p;w}d=1{x"
        with TdsServer(password=password) as server:
            with odbc_client.Connection(server.odbc(password=password)) as connection:
                self.assertEqual(connection.query("select ?", [7]), [("7",)])
            isql = subprocess.run(["isql", "-b", "-k", server.odbc(password=password)],
                                  input="select n_company from customer where customer_id = 1\n",
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(isql.returncode, 0, isql.stdout + isql.stderr)
            self.assertIn("Acme Haulage Ltd", isql.stdout)

    def test_user_name_with_keywords_stays_a_user_name(self):
        with TdsServer() as server:
            for user in ("x;PWD=s3cret", "x;SERVER=elsewhere", "jobimages;DATABASE=master"):
                with self.subTest(user=user):
                    with self.assertRaises(odbc_client.OdbcError) as caught:
                        odbc_client.Connection(server.odbc(user=user))
                    self.assertIn("Login failed for user '%s'." % user, str(caught.exception))


class FaultModes(unittest.TestCase):
    def test_refusing_server_fails_at_once(self):
        with TdsServer(mode="refuse") as server:
            started = time.monotonic()
            with self.assertRaises(odbc_client.OdbcError) as caught:
                odbc_client.Connection(server.odbc(), login_timeout=15)
            self.assertLess(time.monotonic() - started, 10)
            self.assertIn(20009, natives(caught.exception))

    def test_hanging_server_fails_by_the_login_time_out(self):
        with TdsServer(mode="hang") as server:
            started = time.monotonic()
            with self.assertRaises(odbc_client.OdbcError) as caught:
                odbc_client.Connection(server.odbc(), login_timeout=2)
            self.assertTrue(1 <= time.monotonic() - started <= 15)
            self.assertIn("HYT00", [state for state, _, _ in caught.exception.records])

    def test_drop_mode_cuts_the_first_statement_of_every_connection(self):
        with TdsServer(mode="drop") as server:
            for attempt in range(2):
                with self.subTest(attempt=attempt):
                    with odbc_client.Connection(server.odbc()) as connection:
                        with self.assertRaises(odbc_client.OdbcError) as caught:
                            connection.query(JOB_LOOKUP, [5])
                        self.assertIn("Unexpected EOF from the server", str(caught.exception))

    def test_drop_command_cuts_one_statement_then_the_server_answers_again(self):
        with TdsServer() as server:
            with odbc_client.Connection(server.odbc()) as connection:
                self.assertEqual(len(connection.query(JOB_LOOKUP, [5])), 1)
                server.command("drop")
                with self.assertRaises(odbc_client.OdbcError):
                    connection.query(JOB_LOOKUP, [5])
            with odbc_client.Connection(server.odbc()) as connection:
                self.assertEqual(len(connection.query(JOB_LOOKUP, [5])), 1)
            server.command("mode refuse")
            with self.assertRaises(odbc_client.OdbcError):
                odbc_client.Connection(server.odbc())


if __name__ == "__main__":
    unittest.main()
