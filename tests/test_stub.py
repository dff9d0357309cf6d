"""The stub made from the built module matches the committed reference, so a signature,
docstring or type that changes shows up as a reviewed change (`make stub-reference`
accepts it); and every signature in it is the module's own: parameter names, kinds,
defaults and types against nanobind's signatures and the text signatures of the
docstrings."""
from __future__ import annotations

import ast
import asyncio
import difflib
import pathlib
import re

import pytest

import corvexa

REFERENCE = pathlib.Path(__file__).resolve().parent / "reference"


def built_stub(name: str = "corvexa.pyi") -> str:
    return pathlib.Path(corvexa.__file__).with_name(name).read_text()


@pytest.mark.parametrize("name", ["corvexa.pyi", "corvexa-util.pyi"])
def test_the_stub_matches_the_reference(name):
    built, reference = built_stub(name), (REFERENCE / name).read_text()
    diff = "".join(difflib.unified_diff(reference.splitlines(keepends=True), built.splitlines(keepends=True),
                                        f"tests/reference/{name}", f"built {name}", n=1))
    assert not diff, f"the built stub differs from the reference (`make stub-reference` accepts it):\n{diff[:4000]}"


def test_the_stub_is_python_and_declares_every_exported_name():
    tree = ast.parse(built_stub())
    declared = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    declared |= {t.id for node in tree.body if isinstance(node, (ast.Assign, ast.AnnAssign))
                 for t in (node.targets if isinstance(node, ast.Assign) else [node.target]) if isinstance(t, ast.Name)}
    declared |= {a.asname for node in tree.body if isinstance(node, ast.ImportFrom) and node.level for a in node.names}
    assert set(corvexa.__all__) <= declared, sorted(set(corvexa.__all__) - declared)


def _stub_classes() -> dict[str, ast.ClassDef]:
    return {node.name: node for node in ast.parse(built_stub()).body if isinstance(node, ast.ClassDef)}


def _declared(cls: ast.ClassDef) -> dict[str, ast.stmt]:
    out: dict[str, ast.stmt] = {}
    for node in cls.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out[node.target.id] = node
    return out


def test_each_class_of_the_stub_declares_every_public_member_of_the_module_class():
    missing = {}
    for name, node in _stub_classes().items():
        cls = getattr(corvexa, name, None)
        if not isinstance(cls, type):
            continue
        own = {attr for k in cls.__mro__ if k.__module__ != "builtins" for attr in vars(k)}
        absent = sorted(a for a in own if not a.startswith("_") and a not in _declared(node))
        if absent:
            missing[name] = absent
    assert not missing, missing


@pytest.mark.parametrize("cls, method, returns", [
    ("StreamingClient", "__enter__", "StreamingClient"),
    ("StreamingClient", "__aenter__", "Awaitable[StreamingClient]"),
    ("RecordBatchStream", "__enter__", "RecordBatchStream"),
    ("RecordBatchStream", "__aenter__", "Awaitable[RecordBatchStream]"),
    ("StreamingSession", "__enter__", "StreamingSession"),
    ("Client", "__enter__", "Client"),
    ("Client", "__aenter__", "asyncio.Future[Client]"),
    ("AsyncClient", "__aenter__", "asyncio.Future[AsyncClient]"),
    ("MarketDataClient", "__enter__", "MarketDataClient"),
])
def test_entering_a_context_manager_gives_its_own_type_to_type_checkers(cls, method, returns):
    # `with x as y` and `async with x as y` hand back x itself.
    assert ast.unparse(_declared(_stub_classes()[cls])[method].returns) == returns


def test_no_exit_tells_type_checkers_it_may_swallow_the_exception():
    # A `bool` result makes mypy and basedpyright treat a return inside the with block as
    # possibly skipped; every exit returns False.
    exits = {(name, method): ast.unparse(node.returns) for name, cls in _stub_classes().items()
             for method, node in _declared(cls).items() if method in ("__exit__", "__aexit__")}
    assert {name for name, _ in exits} >= {"Client", "AsyncClient", "MarketDataClient", "StreamingClient",
                                           "StreamingSession", "RecordBatchStream"}
    wrong = {k: v for k, v in exits.items() if v not in ("Literal[False]", "asyncio.Future[Literal[False]]",
                                                          "Awaitable[Literal[False]]")}
    assert not wrong, wrong


def _reaches(obj: object, name: str) -> bool:
    try:
        getattr(obj, name)
    except AttributeError:
        return False
    return True


def test_a_class_that_forwards_names_declares_exactly_the_names_it_forwards(peer_config):
    # The stub has no __getattr__ for them, so a name it lacks is a type error: it must hold
    # every public name the run-time forwarding reaches, and none that it refuses. Static
    # methods are left out: forwarded from an instance only, declared they would pass a call
    # on the class, which has none.
    candidates = {n for cls in (corvexa.Client, corvexa.MarketDataView, corvexa.FlatFilesNamespace,
                                corvexa.StreamView, corvexa.StreamingClient)
                  for n, v in vars(cls).items() if not n.startswith("_") and type(v).__name__ != "nb_func"}
    creds = corvexa.Credentials.from_api_key("k")
    client = corvexa.Client(credentials=creds, config=peer_config)
    wrapped = [corvexa.AsyncClient(creds, peer_config), corvexa.MarketDataClient(creds, peer_config)]
    streaming = corvexa.StreamingClient(creds, peer_config)
    try:
        def forwarded(obj: object) -> set[str]:
            return {n for n in candidates - set(dir(type(obj))) if _reaches(obj, n)}

        reached = {type(obj).__name__: forwarded(obj) for obj in wrapped}
        # A session forwards to its owner, a Client or a StreamingClient: the stub gives it
        # what both reach.
        reached["StreamingSession"] = forwarded(client.streaming(None)) & forwarded(streaming.streaming(None))
        assert "subscribe" in reached["StreamingSession"] and "batches" not in reached["StreamingSession"]
        assert "stock_eod_async" in reached["AsyncClient"] and "subscribe" not in reached["MarketDataClient"]
        classes = _stub_classes()
        for name, names in reached.items():
            module_class = getattr(corvexa, name)
            declared = {n for n in _declared(classes[name]) if not n.startswith("_") and n not in vars(module_class)}
            assert declared == names, (name, sorted(declared ^ names))
            assert "__getattr__" not in _declared(classes[name])
    finally:
        async def closing() -> None:
            await wrapped[0].close()
        asyncio.run(closing())
        wrapped[1].close()
        client.close()


@pytest.mark.parametrize("cls", ["FlatFileRowList", "StringList", "TradeTickList", "OptionContractList"])
def test_the_conversions_name_the_frame_types(cls):
    methods = _declared(_stub_classes()[cls])
    returns = {m: ast.unparse(methods[m].returns) for m in ("to_arrow", "to_pandas", "to_polars")}
    assert returns == {"to_arrow": "pyarrow.Table", "to_pandas": "pandas.DataFrame", "to_polars": "polars.DataFrame"}


def test_the_frame_packages_are_imported_for_type_checking_only():
    tree = ast.parse(built_stub())
    top = {a.name for node in tree.body if isinstance(node, ast.Import) for a in node.names}
    guarded = {a.name for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"
               for inner in node.body if isinstance(inner, ast.Import) for a in inner.names}
    assert guarded == {"pandas", "polars", "pyarrow"}
    assert not top & guarded


# The comparison of the stub's signatures with the module's.

# Qualifiers the stub generation drops or the stub imports by name.
QUALIFIERS = re.compile(r"\b(?:corvexa|collections\.abc|typing)\.")
TEXT_SIGNATURE = re.compile(r"^(\w+)\((.*)\)$")
SIMPLE_DEFAULTS = (type(None), bool, int, float, str)


def _type_text(node: ast.expr | None) -> str | None:
    if node is None:
        return None
    return ast.unparse(ast.parse(QUALIFIERS.sub("", ast.unparse(node)), mode="eval"))


def _params(fn: ast.FunctionDef | ast.AsyncFunctionDef, annotations: bool = True) -> list[tuple]:
    """(name, kind, default, type) of each parameter, then the return type."""
    a = fn.args
    positional = [*a.posonlyargs, *a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "positional-only" if i < len(a.posonlyargs) else "positional"
        out.append((arg.arg, kind, default and ast.unparse(default), annotations and _type_text(arg.annotation)))
    if a.vararg:
        out.append((a.vararg.arg, "*args", None, annotations and _type_text(a.vararg.annotation)))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "keyword-only", default and ast.unparse(default),
                    annotations and _type_text(arg.annotation)))
    if a.kwarg:
        out.append((a.kwarg.arg, "**kwargs", None, annotations and _type_text(a.kwarg.annotation)))
    if annotations:
        out.append(("return", "", None, _type_text(fn.returns)))
    return out


def _parsed(text: str) -> ast.FunctionDef:
    return ast.parse(text.strip() + ": ...").body[0]


def _module_signature(fn: object, name: str) -> ast.FunctionDef | None:
    """The module's own signature of a nanobind function, defaults filled in as the stub
    writes them; None for one with overloads or of another kind."""
    sigs = getattr(fn, "__nb_signature__", None)
    if not sigs or len(sigs) != 1:
        return None
    text, _, defaults = sigs[0]
    text = re.sub(r"^def \(", f"def {name}(", text)  # a property's getter or setter has no name of its own
    for i, value in enumerate(defaults or ()):
        text = text.replace(f"\\{i}", repr(value) if type(value) in SIMPLE_DEFAULTS else "...")
    return _parsed(text)


def _docstring_signature(fn: object, name: str) -> ast.FunctionDef | None:
    """The text signature a docstring starts with (`name($self, a, b=None)`), if any."""
    sigs = getattr(fn, "__nb_signature__", None)
    doc = sigs[0][1] if sigs and len(sigs) == 1 else None
    m = TEXT_SIGNATURE.match((doc or "").split("\n", 1)[0])
    if not m or m.group(1) != name:
        return None
    return _parsed(f"def {name}({m.group(2).replace('$self', 'self')})")


def _owner(path: list[str], root: object = corvexa) -> object | None:
    obj: object = root
    for part in path:
        obj = getattr(obj, part, None)
    return obj


def _stub_functions(tree: ast.Module):
    """(path to the module object, stub function) of every function of the stub, class
    members included."""
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield [node.name], node
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    yield [node.name, member.name], member


# Where the classes that forward names at run time find them, in the order they look.
FORWARDED_FROM = {"AsyncClient": ("MarketDataView", "FlatFilesNamespace", "Client", "StreamView"),
                  "MarketDataClient": ("MarketDataView", "Client"), "StreamingSession": ("StreamView", "Client")}


def signature_mismatches(stub_text: str, root: object = corvexa) -> tuple[list[str], int]:
    """Every function of the stub of `root` whose signature is not the module's own, and
    the number of signatures compared."""
    out = []
    checked = 0
    for path, fn in _stub_functions(ast.parse(stub_text)):
        decorators = [ast.unparse(d) for d in fn.decorator_list]
        if "typing.overload" in decorators:
            continue  # the rewrites of stub_patterns.txt
        obj = _owner(path, root)
        for source in FORWARDED_FROM.get(path[0], ()) if obj is None else ():
            obj = vars(getattr(corvexa, source)).get(path[1])  # a forwarded member: its source's signature
            if obj is not None:
                break
        if isinstance(obj, property):
            setter = any(d.endswith(".setter") for d in decorators)
            obj = obj.fset if setter else obj.fget
        if obj is None:
            out.append(f"{'.'.join(path)}: not in the module")
            continue
        where = ".".join(path)
        own = _module_signature(obj, path[-1])
        if own is None:
            continue
        checked += 1
        if _params(fn) != _params(own):
            out.append(f"{where}: stub {ast.unparse(fn.args)} -> {_type_text(fn.returns)}, module "
                       f"{ast.unparse(own.args)} -> {_type_text(own.returns)}")
            continue
        text = _docstring_signature(obj, path[-1])
        if text is not None and _params(fn, annotations=False) != _params(text, annotations=False):
            out.append(f"{where}: stub {ast.unparse(fn.args)}, docstring {ast.unparse(text.args)}")
    return out, checked


@pytest.mark.parametrize("name, root, at_least", [("corvexa.pyi", corvexa, 2000),
                                                  ("corvexa-util.pyi", corvexa.util, 14)])
def test_every_signature_of_the_stub_is_the_modules_own(name, root, at_least):
    mismatches, checked = signature_mismatches(built_stub(name), root)
    assert not mismatches, "\n".join(mismatches[:40])
    assert checked >= at_least


CLIENT_FROM_FILE = "def from_file(path: str, config: Config | None = None) -> Client:"


@pytest.mark.parametrize("changed", [
    "def from_file(file: str, config: Config | None = None) -> Client:",       # a renamed parameter
    "def from_file(path: bytes, config: Config | None = None) -> Client:",     # another type
    "def from_file(path: str, config: Config | None = ...) -> Client:",        # another default
    "def from_file(path: str, *, config: Config | None = None) -> Client:",    # keyword-only
    "def from_file(path: str, config: Config | None = None) -> Credentials:",  # another result
])
def test_a_stub_signature_unlike_the_modules_is_reported(changed):
    stub = built_stub()
    assert stub.count(CLIENT_FROM_FILE) == 1
    mismatches, _ = signature_mismatches(stub.replace(CLIENT_FROM_FILE, changed))
    assert any(m.startswith("Client.from_file:") for m in mismatches)


def test_a_docstring_signature_unlike_the_binding_is_reported(monkeypatch):
    # A binding whose declared signature renames a parameter while its docstring keeps the
    # old name: the stub follows the declaration, the docstring shows the difference.
    sig, doc, defaults = corvexa.StreamView.batches.__nb_signature__[0]
    assert "linger_ms=None" in doc
    renamed = type("Renamed", (), {"__nb_signature__": ((sig.replace("linger_ms", "linger"), doc, defaults),)})()
    monkeypatch.setattr(corvexa.StreamView, "batches", renamed)
    stub = built_stub()
    view = stub.index("\nclass StreamView")
    at = stub.index("    def batches(self, *, batch_size: int | None = None, linger_ms:", view)
    stub = stub[:at] + stub[at:].replace("linger_ms:", "linger:", 1)
    mismatches, _ = signature_mismatches(stub)
    assert [m for m in mismatches if m.startswith("StreamView.batches:")] == [
        "StreamView.batches: stub self, *, batch_size: int | None=None, linger: int | None=None, "
        "backpressure: str | None=None, capacity: int | None=None, docstring self, *, batch_size=None, "
        "linger_ms=None, backpressure=None, capacity=None"]
