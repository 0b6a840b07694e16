"""A minimal ODBC client over unixODBC through ctypes: connect with a connection
string, run a statement with text or integer parameters, fetch every row as text."""

import ctypes

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3 = 200, 3
SQL_ATTR_LOGIN_TIMEOUT = 103
SQL_NTS = -3
SQL_NULL_DATA = -1
SQL_NO_DATA = 100
SQL_DRIVER_NOPROMPT = 0
SQL_PARAM_INPUT = 1
SQL_C_WCHAR, SQL_WVARCHAR = -8, -9
SQL_C_SLONG, SQL_INTEGER = -16, 4
SQL_ERROR = -1
SQL_CLOSE = 0
# Bytes fetched per SQLGetData call; longer values come in several pieces.
CHUNK_BYTES = 4096

_odbc = ctypes.CDLL("libodbc.so.2")
_ptr = ctypes.c_void_p
# Every call returns SQLRETURN, a short; the upper bits of the register are not set.
for _name in ("SQLAllocHandle", "SQLSetEnvAttr", "SQLSetConnectAttr", "SQLDriverConnect",
              "SQLGetDiagRec", "SQLBindParameter", "SQLExecDirect", "SQLNumResultCols",
              "SQLFetch", "SQLGetData", "SQLFreeHandle", "SQLDisconnect", "SQLPrepare",
              "SQLExecute", "SQLFreeStmt"):
    getattr(_odbc, _name).restype = ctypes.c_short


class OdbcError(Exception):
    """A failed call, with the driver's diagnostics: (sqlstate, native, text) each."""

    def __init__(self, what, records):
        self.records = records
        super().__init__(what + ": " + "\n".join("[%s] (%d) %s" % r for r in records))


def _diagnostics(kind, handle):
    records, i = [], 1
    state = ctypes.create_string_buffer(6)
    text = ctypes.create_string_buffer(1024)
    native, length = ctypes.c_int(), ctypes.c_short()
    while _odbc.SQLGetDiagRec(ctypes.c_short(kind), handle, ctypes.c_short(i), state,
                              ctypes.byref(native), text, ctypes.c_short(len(text)),
                              ctypes.byref(length)) in (0, 1):
        records.append((state.value.decode(), native.value,
                        text.value.decode("utf-8", "replace")))
        i += 1
    return records


def _check(rc, what, kind, handle):
    if rc not in (0, 1, SQL_NO_DATA):
        raise OdbcError(what, _diagnostics(kind, handle))
    return rc


class Connection:
    def __init__(self, connection_string, login_timeout=15):
        self.env, self.dbc = _ptr(), _ptr()
        _odbc.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.env))
        _odbc.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, _ptr(SQL_OV_ODBC3), 0)
        _odbc.SQLAllocHandle(SQL_HANDLE_DBC, self.env, ctypes.byref(self.dbc))
        _odbc.SQLSetConnectAttr(self.dbc, SQL_ATTR_LOGIN_TIMEOUT, _ptr(login_timeout), 0)
        text = connection_string.encode("utf-8")
        rc = _odbc.SQLDriverConnect(self.dbc, None, text, ctypes.c_short(len(text)), None,
                                    ctypes.c_short(0), None, SQL_DRIVER_NOPROMPT)
        try:
            _check(rc, "SQLDriverConnect", SQL_HANDLE_DBC, self.dbc)
        except OdbcError:
            self._free()
            raise

    def query(self, sql, params=()):
        """Runs sql with '?' markers bound to params (str, int or None); returns the rows."""
        stmt = _ptr()
        _odbc.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, ctypes.byref(stmt))
        try:
            keep = [self._bind(stmt, n, value) for n, value in enumerate(params, 1)]
            text = sql.encode("utf-8")
            _check(_odbc.SQLExecDirect(stmt, text, len(text)), "SQLExecDirect",
                   SQL_HANDLE_STMT, stmt)
            del keep
            return self._fetch_all(stmt)
        finally:
            _odbc.SQLFreeHandle(SQL_HANDLE_STMT, stmt)

    def prepared(self, sql, runs):
        """Prepares sql once and executes it with each tuple of runs. Returns the column
        count known before the first execution and the rows of each run."""
        stmt = _ptr()
        _odbc.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, ctypes.byref(stmt))
        try:
            text = sql.encode("utf-8")
            _check(_odbc.SQLPrepare(stmt, text, len(text)), "SQLPrepare", SQL_HANDLE_STMT, stmt)
            columns = ctypes.c_short()
            _check(_odbc.SQLNumResultCols(stmt, ctypes.byref(columns)), "SQLNumResultCols",
                   SQL_HANDLE_STMT, stmt)
            results = []
            for params in runs:
                keep = [self._bind(stmt, n, value) for n, value in enumerate(params, 1)]
                _check(_odbc.SQLExecute(stmt), "SQLExecute", SQL_HANDLE_STMT, stmt)
                del keep
                results.append(self._fetch_all(stmt))
                _odbc.SQLFreeStmt(stmt, SQL_CLOSE)
            return columns.value, results
        finally:
            _odbc.SQLFreeHandle(SQL_HANDLE_STMT, stmt)

    @staticmethod
    def _bind(stmt, number, value):
        if isinstance(value, int):
            buf, size, c_type, sql_type = ctypes.c_int32(value), 4, SQL_C_SLONG, SQL_INTEGER
            length = ctypes.c_long(4)
        else:
            data = (value or "").encode("utf-16-le")
            buf = ctypes.create_string_buffer(data, len(data) + 2)
            size, c_type, sql_type = max(len(data) // 2, 1), SQL_C_WCHAR, SQL_WVARCHAR
            length = ctypes.c_long(SQL_NULL_DATA if value is None else len(data))
        rc = _odbc.SQLBindParameter(stmt, ctypes.c_ushort(number), ctypes.c_short(SQL_PARAM_INPUT),
                                    ctypes.c_short(c_type), ctypes.c_short(sql_type),
                                    ctypes.c_ulong(size), ctypes.c_short(0), ctypes.byref(buf),
                                    ctypes.c_long(ctypes.sizeof(buf)), ctypes.byref(length))
        _check(rc, "SQLBindParameter", SQL_HANDLE_STMT, stmt)
        return buf, length

    @staticmethod
    def _fetch_all(stmt):
        columns = ctypes.c_short()
        _odbc.SQLNumResultCols(stmt, ctypes.byref(columns))
        rows = []
        while _check(_odbc.SQLFetch(stmt), "SQLFetch", SQL_HANDLE_STMT, stmt) != SQL_NO_DATA:
            rows.append(tuple(Connection._get_text(stmt, c) for c in range(1, columns.value + 1)))
        return rows

    @staticmethod
    def _get_text(stmt, column):
        buf = ctypes.create_string_buffer(CHUNK_BYTES)
        length, parts = ctypes.c_long(), []
        while True:
            rc = _odbc.SQLGetData(stmt, ctypes.c_ushort(column), ctypes.c_short(SQL_C_WCHAR),
                                  buf, ctypes.c_long(len(buf)), ctypes.byref(length))
            if _check(rc, "SQLGetData", SQL_HANDLE_STMT, stmt) == SQL_NO_DATA:
                break
            if length.value == SQL_NULL_DATA:
                return None
            # A truncated piece fills the buffer but for the terminating NUL.
            whole = rc == 0 and 0 <= length.value <= len(buf) - 2
            parts.append(buf.raw[:length.value if whole else len(buf) - 2])
            if whole:
                break
        return b"".join(parts).decode("utf-16-le")

    def _free(self):
        _odbc.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
        _odbc.SQLFreeHandle(SQL_HANDLE_ENV, self.env)

    def close(self):
        _odbc.SQLDisconnect(self.dbc)
        self._free()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
