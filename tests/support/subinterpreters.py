"""A child's way to run code in a new interpreter, for scripts that make one: `_interpreters`
from 3.13 on, `_xxsubinterpreters` before. A legacy interpreter shares the main one's lock
and lets any extension load; an isolated one (from 3.12) has a lock of its own and refuses
those that do not declare support."""
import importlib.util
import textwrap

AVAILABLE = any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters"))

# Defines in_new_interpreter(code, legacy, destroy) and IMPORT, the code of an import of the
# module in there that prints how it went. An interpreter it does not destroy at once lives
# until the exit's atexit phase, after the module's own exit step (registered later, so run
# first): from 3.14 CPython warns on stderr of one still there when it finalizes.
NEW_INTERPRETER = textwrap.dedent("""
    import atexit, importlib.util, sys
    _kept = []
    atexit.register(lambda: [api.destroy(iid) for iid in _kept])
    if importlib.util.find_spec("_interpreters"):
        import _interpreters as api
        def in_new_interpreter(code, legacy, destroy):
            iid = api.create("legacy" if legacy else "isolated")
            api.exec(iid, code)
            if destroy:
                api.destroy(iid)
            else:
                _kept.append(iid)
    else:
        import _xxsubinterpreters as api
        def in_new_interpreter(code, legacy, destroy):
            iid = api.create(isolated=not legacy)
            api.run_string(iid, code)
            if destroy:
                api.destroy(iid)
            else:
                _kept.append(iid)
    IMPORT = (
        "try:\\n"
        "    import corvexa\\n"
        "    print('loaded', flush=True)\\n"
        "except ImportError as e:\\n"
        "    print('refused:', e, flush=True)\\n")
""")
