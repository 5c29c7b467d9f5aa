#!/usr/bin/python3
"""Decodes one Thrift value from standard input with the Thrift library and prints it as JSON.

  thrift_decode.py binary    a struct in the binary protocol
  thrift_decode.py compact   a message in the compact protocol: its name, type and argument struct

Structs print as objects keyed by field ID, lists and sets as arrays, maps as arrays of [key, value] pairs,
and strings as text when they are UTF-8, else as {"hex": "..."}.
"""

import json
import sys

from thrift.protocol import TBinaryProtocol, TCompactProtocol
from thrift.Thrift import TType
from thrift.transport import TTransport


def read_value(proto, ttype):
    if ttype == TType.BOOL:
        return proto.readBool()
    if ttype == TType.BYTE:
        return proto.readByte()
    if ttype == TType.I16:
        return proto.readI16()
    if ttype == TType.I32:
        return proto.readI32()
    if ttype == TType.I64:
        return proto.readI64()
    if ttype == TType.DOUBLE:
        return proto.readDouble()
    if ttype == TType.STRING:
        raw = proto.readBinary()
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            return {"hex": raw.hex()}
    if ttype == TType.STRUCT:
        return read_struct(proto)
    if ttype in (TType.LIST, TType.SET):
        etype, size = proto.readListBegin() if ttype == TType.LIST else proto.readSetBegin()
        values = [read_value(proto, etype) for _ in range(size)]
        proto.readListEnd() if ttype == TType.LIST else proto.readSetEnd()
        return values
    if ttype == TType.MAP:
        ktype, vtype, size = proto.readMapBegin()
        pairs = [[read_value(proto, ktype), read_value(proto, vtype)] for _ in range(size)]
        proto.readMapEnd()
        return pairs
    raise ValueError("unknown Thrift type %d" % ttype)


def read_struct(proto):
    fields = {}
    proto.readStructBegin()
    while True:
        _, ftype, fid = proto.readFieldBegin()
        if ftype == TType.STOP:
            break
        fields[str(fid)] = read_value(proto, ftype)
        proto.readFieldEnd()
    proto.readStructEnd()
    return fields


def main():
    data = sys.stdin.buffer.read()
    transport = TTransport.TMemoryBuffer(data)
    if sys.argv[1] == "compact":
        proto = TCompactProtocol.TCompactProtocol(transport)
        name, mtype, seqid = proto.readMessageBegin()
        out = {"name": name, "type": mtype, "seqid": seqid, "args": read_struct(proto)}
        proto.readMessageEnd()
    else:
        proto = TBinaryProtocol.TBinaryProtocol(transport)
        out = read_struct(proto)
    left = len(data) - transport._buffer.tell()
    if left:
        raise ValueError("%d bytes left after the value" % left)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
