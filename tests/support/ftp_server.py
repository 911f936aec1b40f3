"""A real FTP server on 127.0.0.1 for the tests and the demo (pyftpdlib).

    python3 ftp_server.py USER PASSWORD FOLDER [slow] [cp1251] [record=FILE]
                          [tls=good|wrong-host|self-signed certs=FOLDER]

With "slow" the data connections receive at most 32 KiB a second, so a test can cut an
upload off half way. With "cp1251" the server reads the bytes of every command as
Windows-1251 (by default UTF-8), so a password of Cyrillic letters is accepted only when
the client sends it in that code page. With "record=FILE" every command the server receives
is appended to FILE as it arrives, one a line: the command word, with its argument for
AUTH, PBSZ and PROT (never the password's).

With "tls=..." the server speaks explicit TLS and requires it on the control connection
(before the login) and on every data connection. It makes a certificate authority of its
own and writes its certificate to FOLDER/ca.pem (keys stay in FOLDER too, made afresh on
each start). Its own certificate is
  good         issued by that authority for 127.0.0.1 and localhost;
  wrong-host   issued by that authority for central.invalid only;
  self-signed  for 127.0.0.1 and localhost, signed by its own key, not by the authority.

Listens on a free port and prints it on the first line of stdout once it accepts
connections; runs until it is terminated.
"""

import datetime
import ipaddress
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def make_certificates(mode, folder):
    """Writes FOLDER/ca.pem and FOLDER/server.pem (certificate and key); returns the latter."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def name(common_name):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])

    def certificate(subject, key, issuer, issuer_key, is_ca, hosts):
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True)
        )
        if hosts:
            names = []
            for host in hosts:
                try:
                    names.append(x509.IPAddress(ipaddress.ip_address(host)))
                except ValueError:
                    names.append(x509.DNSName(host))
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    def pem(cert):
        return cert.public_bytes(serialization.Encoding.PEM)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = name("Kevrin test authority")
    ca = certificate(ca_name, ca_key, ca_name, ca_key, True, [])
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(pem(ca))

    key = ec.generate_private_key(ec.SECP256R1())
    if mode == "good":
        cert = certificate(name("127.0.0.1"), key, ca_name, ca_key, False,
                           ["127.0.0.1", "localhost"])
    elif mode == "wrong-host":
        cert = certificate(name("central.invalid"), key, ca_name, ca_key, False,
                           ["central.invalid"])
    elif mode == "self-signed":
        cert = certificate(name("127.0.0.1"), key, name("127.0.0.1"), key, False,
                           ["127.0.0.1", "localhost"])
    else:
        raise ValueError("unknown tls mode " + mode)
    path = os.path.join(folder, "server.pem")
    with open(path, "wb") as f:
        f.write(pem(cert))
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return path


def main():
    user, password, folder = sys.argv[1:4]
    options = sys.argv[4:]
    values = dict(o.split("=", 1) for o in options if "=" in o)
    slow = "slow" in options
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmwMT")

    base = FTPHandler
    if "tls" in values:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        class DataHandler(TLS_DTPHandler):
            # pyftpdlib 1.5.7 stops reading a data connection during its TLS handshake and
            # closes it (fixed upstream later): a connection still accepting is readable.
            def readable(self):
                return self._ssl_accepting or super().readable()

        base = TLS_FTPHandler
        base.dtp_handler = DataHandler
        base.certfile = make_certificates(values["tls"], values["certs"])
        base.tls_control_required = True
        base.tls_data_required = True
    cp1251 = "cp1251" in options
    record = values.get("record")

    class Handler(base):
        def decode(self, data):
            if cp1251:
                return data.decode("cp1251", self.unicode_errors)
            return super().decode(data)

        def pre_process_command(self, line, cmd, arg):
            if record:
                shown = cmd + " " + arg if cmd in ("AUTH", "PBSZ", "PROT") else cmd
                with open(record, "a", encoding="utf-8") as f:
                    f.write(shown + "\n")
            return super().pre_process_command(line, cmd, arg)

    handler = Handler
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
