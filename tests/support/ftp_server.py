"""A real FTP server on 127.0.0.1 for the tests and the demo (pyftpdlib).

    python3 ftp_server.py USER PASSWORD FOLDER [slow] [cp1251]

With "slow" the data connections receive at most 32 KiB a second, so a test can cut an
upload off half way. With "cp1251" the server reads the bytes of every command as
Windows-1251 (by default UTF-8), so a password of Cyrillic letters is accepted only when
the client sends it in that code page.

Listens on a free port and prints it on the first line of stdout once it accepts
connections; runs until it is terminated.
"""

import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    user, password, folder = sys.argv[1:4]
    options = sys.argv[4:]
    slow = "slow" in options
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmwMT")
    handler = FTPHandler
    if "cp1251" in options:

        class Cp1251Handler(FTPHandler):
            def decode(self, data):
                return data.decode("cp1251", self.unicode_errors)

        handler = Cp1251Handler
    handler.authorizer = authorizer
    # A refused login is answered at once instead of after the default pause.
    handler.auth_failed_timeout = 0.05
    if slow:
        dtp = ThrottledDTPHandler
        dtp.read_limit = 32 * 1024
        handler.dtp_handler = dtp
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
