"""Signals raised in this process while a call waits, as a user's Ctrl-C would be."""
import signal
import threading
import time


def sigint_after(seconds):
    """Sends SIGINT to this process after `seconds`; the list gets the monotonic time of the send."""
    sent = []

    def send():
        sent.append(time.monotonic())
        signal.raise_signal(signal.SIGINT)
    threading.Timer(seconds, send).start()
    return sent
