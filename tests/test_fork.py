"""A process made by fork() after a client existed: the child builds its own runtime and
clients, and a client inherited from the parent refuses to be used. Each case runs in a
fresh interpreter, so the child may end through the interpreter's normal exit."""
from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

from peers.process import child_env, under_sanitizer

# g++ 12's AddressSanitizer runtime takes none of its allocator's locks around fork(): a
# child forked while another thread of the parent is inside that allocator (a thread of
# the runtime ending, say) inherits the lock held, and its first allocation of that size
# blocks for good. glibc's allocator is fork-safe, so these run in the plain test run only.
pytestmark = pytest.mark.skipif(under_sanitizer(), reason="the sanitizer runtime's allocator is not fork-safe")

SCRIPT = textwrap.dedent('''
    import asyncio, json, multiprocessing, os, sys, time
    from types import SimpleNamespace
    import corvexa
    from support.local_peers import client_config

    login_url, orva_port, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]

    def config():
        return client_config(SimpleNamespace(url=login_url, ca_pem=None), SimpleNamespace(port=orva_port, ca_pem=None))

    def stock_tier(_=None):
        with corvexa.Client(api_key="k", config=config()) as client:
            return client.subscription_info()[0][1]

    def async_connect():
        async def body():
            client = await corvexa.AsyncClient.connect(corvexa.Credentials.from_api_key("k"), config())
            await client.close()
            return "async"
        return asyncio.run(body())

    def refusal(use):
        try:
            use()
        except RuntimeError as e:
            return str(e)
        return "no refusal"

    def in_child(body):
        """Runs body() in a forked child; its JSON-able result, or "hung" after 30 s."""
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(body()).encode())
            os.close(w)
            sys.exit(0)  # the interpreter's normal exit, atexit hooks and all
        os.close(w)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                out = os.read(r, 1 << 16)
                return json.loads(out) if out and os.waitstatus_to_exitcode(status) == 0 else f"exit {status}"
            time.sleep(0.05)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"

    if case == "closed":
        stock_tier()
        async_connect()
        child = in_child(lambda: [stock_tier(), async_connect()])
        print(json.dumps({"child": child, "parent": stock_tier()}))
    elif case == "inherited":
        client = corvexa.Client(api_key="k", config=config())
        view = client.market_data
        def child():
            return {"session_uuid": refusal(client.session_uuid),
                    "market_data": refusal(lambda: client.market_data),
                    "view": refusal(lambda: view.option_history_quote("SPY", "20240119")),
                    "close": client.close(), "repr": repr(client), "own": stock_tier()}
        print(json.dumps({"child": in_child(child), "parent": len(client.session_uuid())}))
        client.close()
    elif case == "pool":
        stock_tier()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            try:
                answers = pool.map_async(stock_tier, range(4)).get(timeout=30)
            except multiprocessing.TimeoutError:
                answers = "hung"
            pool.terminate()
        print(json.dumps({"pool": answers}))
''')

INHERITED = ("client belongs to the parent process: it was created before fork() and cannot be used in a child "
             "process; construct a new client in this process")


def run_case(auvrel, orva, case: str) -> dict:
    out = subprocess.run([sys.executable, "-c", SCRIPT, auvrel.url, str(orva.port), case], capture_output=True,
                         text=True, env=child_env(PYTHONPATH=":".join(sys.path)), timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case, want", [
    ("closed", {"child": ["Pro", "async"], "parent": "Pro"}),
    ("pool", {"pool": ["Pro"] * 4}),
])
def test_a_forked_child_connects_on_a_runtime_of_its_own(auvrel, orva, case, want):
    assert run_case(auvrel, orva, case) == want


def test_a_client_inherited_through_fork_refuses_and_the_parent_keeps_its_own(auvrel, orva):
    got = run_case(auvrel, orva, "inherited")
    assert got == {"child": {"session_uuid": INHERITED, "market_data": INHERITED, "view": INHERITED,
                             "close": None, "repr": "Client(closed)", "own": "Pro"},
                   "parent": 36}
