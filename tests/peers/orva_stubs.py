"""Python classes for the ORVA service, compiled from the repository's own definitions.

`load()` runs the code generator (tools/gen) for the service definition, compiles it
together with core/proto/orva_common.proto and a small mirror of the two status-detail
messages with grpc_tools' protoc, and imports the results. The output is cached in a
directory keyed by a hash of every input (the generator, its tables and the .proto
files), so only the first caller after a change pays for the compile. Concurrent
callers (parallel test processes) each build in a private directory and publish it with
one atomic rename; the loser discards its copy. The cache is `CORVEXA_STUB_CACHE`, else a
directory of the user's own under the system's temporary directory: the peers import code
from it, so one that another user made or may write to is never taken.

    stubs = orva_stubs.load()
    stubs.common      # orva_common_pb2: QueryInfo, ResponseData, ...
    stubs.service     # orva_pb2: the 60 request messages and the service descriptor
    stubs.grpc        # orva_pb2_grpc: generated client stub and servicer
    stubs.rpc_status  # status-detail mirror: Status (code 1, message 2, details 3) and
                      # RetryInfo (retry_delay 1), same field numbers as the published
                      # google.rpc messages
    stubs.methods     # the 60 method names ("GetStockHistoryEod", ...) in definition order
    stubs.request_class("GetStockHistoryEod")  # -> StockHistoryEodRequest
"""
from __future__ import annotations

import atexit
import functools
import hashlib
import importlib
import importlib.resources
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = "VaroVivarodiz"
SERVICE = f"{PACKAGE}.BetaQuenlark"
RETRY_INFO_TYPE_URL = "type.googleapis.com/google.rpc.RetryInfo"

# The library decodes these by hand; the tests need an independent encoder and decoder
# with the published field numbers. A package of our own keeps the names from clashing
# with a real google.rpc module should one ever be imported into the same process.
_RPC_STATUS_PROTO = """\
syntax = "proto3";
package corvexa_test.rpc;
import "google/protobuf/any.proto";
import "google/protobuf/duration.proto";
message Status {
  int32 code = 1;
  string message = 2;
  repeated google.protobuf.Any details = 3;
}
message RetryInfo {
  google.protobuf.Duration retry_delay = 1;
}
"""


@dataclass(frozen=True)
class Stubs:
    directory: Path
    common: ModuleType
    service: ModuleType
    grpc: ModuleType
    rpc_status: ModuleType

    @property
    def methods(self) -> list[str]:
        svc = self.service.DESCRIPTOR.services_by_name[SERVICE.split(".")[-1]]
        return [m.name for m in svc.methods]

    def request_class(self, method: str):
        svc = self.service.DESCRIPTOR.services_by_name[SERVICE.split(".")[-1]]
        return getattr(self.service, svc.methods_by_name[method].input_type.name)

    def retry_status(self, code: int, message: str, retry_after_ms: int) -> bytes:
        """A serialised Status whose only detail is a RetryInfo of `retry_after_ms`."""
        info = self.rpc_status.RetryInfo()
        info.retry_delay.seconds = retry_after_ms // 1000
        info.retry_delay.nanos = (retry_after_ms % 1000) * 1_000_000
        status = self.rpc_status.Status(code=code, message=message)
        detail = status.details.add()
        detail.type_url = RETRY_INFO_TYPE_URL
        detail.value = info.SerializeToString()
        return status.SerializeToString()


def _inputs() -> list[Path]:
    files = sorted((ROOT / "tools" / "gen").glob("*.py")) + sorted((ROOT / "tools" / "tables").iterdir())
    return files + sorted((ROOT / "core" / "proto").glob("*.proto"))


def _digest() -> str:
    h = hashlib.sha256(_RPC_STATUS_PROTO.encode())
    for f in _inputs():
        h.update(f.name.encode() + b"\0" + f.read_bytes() + b"\0")
    return h.hexdigest()[:16]


def _own_directory(path: Path) -> bool:
    """Whether `path` is a directory (not a link) of this user's that no one else may write to,
    made (private) when it is missing."""
    try:
        path.mkdir(mode=0o700, exist_ok=True)
        st = path.lstat()
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and not st.st_mode & 0o022


def _cache_root() -> Path:
    named = os.environ.get("CORVEXA_STUB_CACHE")
    if named:
        return Path(named)
    shared = Path(tempfile.gettempdir()) / f"corvexa-orva-stubs-{os.getuid()}"
    if _own_directory(shared):
        return shared
    # Someone else holds that name: this process builds its own copy and removes it at exit.
    private = Path(tempfile.mkdtemp(prefix="corvexa-orva-stubs-"))
    atexit.register(shutil.rmtree, private, ignore_errors=True)
    return private


def _run(what: str, cmd: list[str]) -> None:
    """Runs one step of the build; a failure raises with the step's own error output (a
    missing package of the interpreter shows as its ImportError, not as an exit status)."""
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed (exit status {done.returncode}) under {sys.executable}:\n"
                           f"{done.stderr}{done.stdout}")


def _build(target: Path) -> None:
    target.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=target.name + ".", dir=target.parent))
    try:
        gen = work / "gen"
        _run("the code generator", [sys.executable, str(ROOT / "tools" / "gen" / "main.py"), "--out", str(gen)])
        (work / "protos").mkdir()
        (work / "protos" / "orva_rpc_status.proto").write_text(_RPC_STATUS_PROTO)
        out = work / "py"
        out.mkdir()
        well_known = importlib.resources.files("grpc_tools") / "_proto"
        cmd = [sys.executable, "-m", "grpc_tools.protoc",
               f"-I{gen / 'proto'}", f"-I{ROOT / 'core' / 'proto'}", f"-I{work / 'protos'}", f"-I{well_known}",
               f"--python_out={out}", f"--grpc_python_out={out}",
               "orva.proto", "orva_common.proto", "orva_rpc_status.proto"]
        _run("protoc", cmd)
        try:
            os.rename(out, target)
        except OSError:
            if not (target / "orva_pb2.py").exists():
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


@functools.cache
def load() -> Stubs:
    directory = _cache_root() / _digest()
    if not (directory / "orva_pb2_grpc.py").exists():
        _build(directory)
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))
    return Stubs(
        directory=directory,
        common=importlib.import_module("orva_common_pb2"),
        service=importlib.import_module("orva_pb2"),
        grpc=importlib.import_module("orva_pb2_grpc"),
        rpc_status=importlib.import_module("orva_rpc_status_pb2"),
    )


if __name__ == "__main__":
    s = load()
    print(s.directory)
    print(len(s.methods), "methods")
