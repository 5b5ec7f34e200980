"""Starts dbus-broker's launcher outside a service manager, for the loader
benchmark (run_loader_bench.sh):

    dbus_broker_launch.py SOCKET CONFIG LOG

The launcher takes its listening socket as a socket-activated service does
(LISTEN_FDS) and logs to the journal's socket.  Run in a private mount
namespace with a tmpfs on /run/systemd: this binds a stand-in journal
socket there (its datagrams go to LOG, read by a child that ends with this
process), binds SOCKET, and becomes the launcher.
"""
import ctypes
import os
import signal
import socket
import sys

PR_SET_PDEATHSIG = 1


def main():
    path, conf, log = sys.argv[1:4]
    os.makedirs("/run/systemd/journal", exist_ok=True)
    journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    journal.bind("/run/systemd/journal/socket")
    if os.fork() == 0:
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        with open(log, "ab") as f:
            while True:
                f.write(journal.recv(65536) + b"\n")
                f.flush()
    journal.close()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    os.dup2(listener.fileno(), 3)
    os.set_inheritable(3, True)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.execv("/usr/bin/dbus-broker-launch",
             ["dbus-broker-launch", "--scope", "user", "--config-file", conf])


main()
