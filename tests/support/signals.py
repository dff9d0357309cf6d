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


def sigint_once(ready, timeout=10.0):
    """Sends SIGINT to this process once `ready()` is true (polled every 10 ms), or after
    `timeout` seconds; the list gets the monotonic time of the send. A test whose Ctrl-C
    must land while the peer holds a request waits for the peer to say so, not for a time
    that a loaded machine may overrun."""
    sent = []

    def watch():
        end = time.monotonic() + timeout
        while not ready() and time.monotonic() < end:
            time.sleep(0.01)
        sent.append(time.monotonic())
        signal.raise_signal(signal.SIGINT)
    threading.Thread(target=watch, daemon=True).start()
    return sent
