#!/usr/bin/python3
"""An SMTP sink for the end-to-end tests: takes mail on ADDRESS:25 and writes
one JSON line per event to LOG: every RCPT TO, every accepted login and every
mail received (sender, recipients, content as text with its line ends).

  smtp_sink.py ADDRESS LOG [--login USER PASSWORD] [--reject-recipients]
"""
import argparse
import asyncio
import json

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("log")
    parser.add_argument("--login", nargs=2, metavar=("USER", "PASSWORD"))
    parser.add_argument("--reject-recipients", action="store_true")
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1)

    def record(**event):
        log.write(json.dumps(event) + "\n")

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            record(event="rcpt", address=address)
            if args.reject_recipients:
                return "550 5.1.1 No such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record(event="mail", sender=envelope.mail_from, recipients=envelope.rcpt_tos,
                   content=envelope.original_content.decode("latin-1"),
                   login=session.authenticated)
            return "250 OK: queued"

    def authenticator(server, session, envelope, mechanism, auth_data):
        good = (isinstance(auth_data, LoginPassword) and args.login is not None and
                auth_data.login.decode() == args.login[0] and
                auth_data.password.decode() == args.login[1])
        record(event="login", mechanism=mechanism, success=good)
        return AuthResult(success=good)

    def factory():
        return SMTP(Handler(), hostname="sink.ne64.test", decode_data=False,
                    authenticator=authenticator if args.login else None,
                    auth_require_tls=False, auth_required=args.login is not None)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, args.address, 25))
    record(event="listening")
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
