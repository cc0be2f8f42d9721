#!/usr/bin/python3
"""An SSH server written in Python (Debian's python3-asyncssh) for the tests.

It listens on 127.0.0.1 and serves one user with a password and the public keys of an
authorized-keys file (read again at every login). In the mode "full" it offers shells
with or without a pseudo-terminal and commands (each run as the user), its own SFTP
server, and local and remote port forwarding. In the mode "sftp-only" it refuses
pseudo-terminals, shells and commands and offers only SFTP, as a file-transfer account
does; the refused session channel stays open. In the mode "refuse-close" it refuses the
pseudo-terminal and the shell and then closes the session channel (SFTP still works on
channels of its own). The mode "sftp-strict"
is the mode "sftp-only" as ProFTPD's mod_sftp serves it: the refused channel stays open,
and a byte sent on it ends the whole connection.
"""

import argparse
import asyncio
import fcntl
import os
import pwd
import struct
import sys
import termios

import asyncssh


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host-key", required=True)
    p.add_argument("--authorized-keys", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--mode", choices=["full", "sftp-only", "refuse-close", "sftp-strict"], default="full")
    return p.parse_args()


ARGS = parse_args()
ACCOUNT = pwd.getpwnam(ARGS.user)


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self._conn = conn

    def begin_auth(self, username):
        keys = None
        if username == ARGS.user:
            try:
                keys = asyncssh.read_authorized_keys(ARGS.authorized_keys)
            except (OSError, ValueError, asyncssh.KeyImportError):
                keys = None
        self._conn.set_authorized_keys(keys)
        return True

    def public_key_auth_supported(self):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return username == ARGS.user and password == ARGS.password

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        return True

    def server_requested(self, listen_host, listen_port):
        return True

    def session_requested(self):  # only in the modes "refuse-close" and "sftp-strict"
        if ARGS.mode == "sftp-strict":
            return StrictSession(None, HomeSftp, 3)
        return RefusingSession(None, HomeSftp, 3)


class RefusingSession(asyncssh.stream.SSHServerStreamSession):
    """Refuses the pseudo-terminal and the shell, then closes the channel; serves SFTP."""

    def pty_requested(self, term_type, term_size, term_modes):
        return False

    def shell_requested(self):
        asyncio.get_running_loop().call_soon(self._chan.close)
        return False


class StrictSession(asyncssh.stream.SSHServerStreamSession):
    """Refuses the pseudo-terminal and the shell and keeps the channel; data on a channel
    that runs no SFTP ends the connection, as ProFTPD's mod_sftp does."""

    def pty_requested(self, term_type, term_size, term_modes):
        return False

    def data_received(self, data, datatype):
        if self._chan.get_subsystem() != "sftp":
            print("data on a channel without a subsystem: disconnecting", file=sys.stderr, flush=True)
            self._chan.get_extra_info("connection").disconnect(
                asyncssh.DISC_PROTOCOL_ERROR, "data on a channel without a subsystem")
            return
        super().data_received(data, datatype)


def as_user():
    os.setgid(ACCOUNT.pw_gid)
    os.initgroups(ACCOUNT.pw_name, ACCOUNT.pw_gid)
    os.setuid(ACCOUNT.pw_uid)


def user_env(term=None):
    env = {
        "HOME": ACCOUNT.pw_dir,
        "USER": ACCOUNT.pw_name,
        "LOGNAME": ACCOUNT.pw_name,
        "SHELL": "/bin/sh",
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "PS1": "$ ",
    }
    if term:
        env["TERM"] = term
    return env


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


async def copy(source, sink):
    while True:
        data = await source.read(65536)
        if not data:
            return
        sink.write(data)


async def feed(source, child_stdin):
    try:
        while True:
            data = await source.read(65536)
            if not data:
                break
            child_stdin.write(data)
            await child_stdin.drain()
    except (asyncssh.Error, BrokenPipeError, ConnectionResetError):
        pass
    finally:
        child_stdin.close()


async def run_command(process, command):
    child = await asyncio.create_subprocess_exec(
        "/bin/sh", "-c", command,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, cwd=ACCOUNT.pw_dir, env=user_env(),
        preexec_fn=as_user)
    typing = asyncio.ensure_future(feed(process.stdin, child.stdin))
    # Everything the command wrote goes out before its exit status.
    await asyncio.gather(copy(child.stdout, process.stdout), copy(child.stderr, process.stderr))
    code = await child.wait()
    typing.cancel()
    process.exit(code)


async def run_terminal(process):
    loop = asyncio.get_running_loop()
    master, slave = os.openpty()
    cols, rows = process.get_terminal_size()[:2]
    set_size(master, cols or 80, rows or 24)

    def child_setup():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        as_user()

    child = await asyncio.create_subprocess_exec(
        "/bin/sh", "-i", stdin=slave, stdout=slave, stderr=slave,
        cwd=ACCOUNT.pw_dir, env=user_env(process.get_terminal_type()),
        preexec_fn=child_setup)
    os.close(slave)
    output_done = loop.create_future()

    def readable():
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if data:
            process.stdout.write(data)
        else:
            loop.remove_reader(master)
            if not output_done.done():
                output_done.set_result(None)

    loop.add_reader(master, readable)

    async def keystrokes():
        while True:
            try:
                data = await process.stdin.read(65536)
            except asyncssh.TerminalSizeChanged as change:
                set_size(master, change.width, change.height)
                continue
            except asyncssh.BreakReceived:
                continue
            if not data:
                return
            os.write(master, data)

    typing = asyncio.ensure_future(keystrokes())
    code = await child.wait()
    await output_done
    typing.cancel()
    os.close(master)
    process.exit(code)


async def handle(process):
    try:
        if process.command is not None:
            await run_command(process, process.command)
        elif process.get_terminal_type():
            await run_terminal(process)
        else:
            await run_command(process, "exec /bin/sh")
    except Exception as error:  # the session ends, the server goes on
        print("session failed:", repr(error), file=sys.stderr, flush=True)
        process.exit(255)


class HomeSftp(asyncssh.SFTPServer):
    """The SFTP server starts in the user's home folder."""

    def __init__(self, chan):
        super().__init__(chan)
        os.chdir(ACCOUNT.pw_dir)


async def main():
    options = dict(
        server_host_keys=[ARGS.host_key],
        sftp_factory=HomeSftp,
        encoding=None,
    )
    if ARGS.mode == "full":
        options.update(process_factory=handle, allow_pty=True)
    elif ARGS.mode == "sftp-only":
        options.update(allow_pty=False)
    else:  # the server's session_requested makes the sessions
        del options["sftp_factory"]
    await asyncssh.create_server(Server, "127.0.0.1", ARGS.port, **options)
    print("listening on", ARGS.port, file=sys.stderr, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
