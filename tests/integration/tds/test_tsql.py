"""FreeTDS's command-line client tsql against the test server: batches, including a
parameterised sp_executesql call written out in T-SQL."""

import os
import subprocess
import unittest

from tds_fixture import DATABASE, PASSWORD, USER, ServerTestCase

# How long one tsql run may take.
TSQL_SECONDS = 30


class TsqlClient(ServerTestCase):
    def tsql(self, script, user=USER, password=PASSWORD):
        env = dict(os.environ, TDSVER="7.4", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        env.pop("TDSDUMP", None)
        run = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(self.server.port), "-U", user,
                              "-P", password, "-D", DATABASE], input=script, env=env,
                             capture_output=True, text=True, encoding="utf-8",
                             timeout=TSQL_SECONDS)
        return run.stdout + run.stderr

    def test_sp_executesql_binds_parameters_and_reads_nulls_and_unicode(self):
        output = self.tsql(
            "exec sp_executesql N'select E_First, E_Last from respperson "
            "where e_email = @mail or respperson_id = @id order by respperson_id', "
            "N'@mail nvarchar(100), @id int', @mail = N'ken@example.com', @id = 3\ngo\n")
        self.assertIn("NULL\tCole", output)
        self.assertIn("渡辺\t健", output)
        self.assertIn("(2 rows affected)", output)

    def test_refused_login_shows_18456(self):
        output = self.tsql("select 1\ngo\n", password="wrong")
        self.assertIn("Msg 18456", output)
        self.assertIn("Login failed for user 'jobimages'.", output)

    def test_unknown_table_shows_208(self):
        output = self.tsql("select * from nosuch\ngo\n")
        self.assertIn("Msg 208", output)
        self.assertIn("Invalid object name 'nosuch'.", output)


if __name__ == "__main__":
    unittest.main()
