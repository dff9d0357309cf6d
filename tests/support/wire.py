"""Protobuf wire bytes, written and read by hand, independently of our codec."""
from __future__ import annotations


def varint(v: int) -> bytes:
    v &= 2**64 - 1
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def delimited(field: int, body: bytes) -> bytes:
    return varint(field << 3 | 2) + varint(len(body)) + body


def read_varint(data: bytes, at: int) -> tuple[int, int]:
    n = shift = 0
    while True:
        byte = data[at]
        at += 1
        n |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return n, at


def query_of(request: bytes) -> bytes:
    """Field 2 of a request message, the query."""
    at = 0
    while at < len(request):
        key, at = read_varint(request, at)
        if key & 7 == 2:
            size, at = read_varint(request, at)
            if key >> 3 == 2:
                return request[at:at + size]
            at += size
        elif key & 7 == 0:
            _, at = read_varint(request, at)
        else:
            raise AssertionError(f"unexpected wire type in request key {key}")
    raise AssertionError("request without a query")
