"""A real FTP server on 127.0.0.1 for the tests and the demo (pyftpdlib).

    python3 ftp_server.py USER PASSWORD FOLDER [slow]

With "slow" the data connections receive at most 32 KiB a second, so a test can cut an
upload off half way.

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
    slow = len(sys.argv) > 4 and sys.argv[4] == "slow"
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmwMT")
    handler = FTPHandler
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
