#!/usr/bin/python3
"""Writes the ZIdud weights-file fixtures under testdata/zidud/ with the real NumPy.

Run from the repository root with Debian's python3-numpy (NumPy 1.24, Python 3.11):
    /usr/bin/python3 scripts/make_zidud_npy_fixtures.py
The files are checked in; the build and CI need no Python.

weights_p3.npy          np.save of the dictionary below (protocol 3, NumPy 1.x names)
weights_p4_numpy2.npy   the same dictionary pickled under protocol 4 with the module name
                        NumPy 2 writes (numpy._core.multiarray), behind the same header
weights_p2.npy          the same under protocol 2 as Python 3 writes it (byte strings
                        through _codecs.encode; the zero-size array through bytes())
weights_py2.npy         a Python 2 style protocol-2 stream, assembled by hand: str keys and
                        data as SHORT_BINSTRING/BINSTRING, dtype arguments as the ints 0/1,
                        memo numbered from 1
weights_many_nodes.npy  np.save of 80 nodes, enough memo entries for LONG_BINPUT/LONG_BINGET,
                        little-endian C-ordered arrays with names in sorted order, so that
                        the test model builder must write the same bytes
weights_many_nodes_p2.npy, weights_many_nodes_p4.npy
                        the same dictionary pickled under protocols 2 and 4
plain_array.npy         np.save of a float32 array: an array file, not a weights dictionary

With --check DIR it instead loads every *.npy in DIR with np.load and prints the
dictionary, to check weights files that the test model builder writes.
"""
import io
import pickle
import struct
import sys
import types

import numpy as np


def weights():
    return {
        "conv1": {
            "weights": np.arange(6, dtype=np.float32).reshape(2, 3),
            "bias": np.array([1.5, -2.25], dtype=np.float64),
        },
        "bn/1": {
            "mean": np.array([1.0, 2.0, 3.0], dtype=">f4"),
            "var": np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)),
            "scale": np.array([True, False, True]),
        },
        "n\u00f6de/\u03b1": {
            "weights": np.array([-1, 0, 127], dtype=np.int8),
            "bias": np.array([0.5, 1.0], dtype=np.float16),
            "mean": np.array([1 << 40, -3], dtype=np.int64),
            "var": np.zeros((0,), dtype=np.float32),
        },
    }


def header_bytes():
    f = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        f, {"descr": "|O", "fortran_order": False, "shape": ()})
    return f.getvalue()


class Numpy2Pickler(pickle.Pickler):
    """Pickles arrays with the reconstruct function under NumPy 2's module name."""

    def reducer_override(self, obj):
        if isinstance(obj, np.ndarray):
            fn, args, state = obj.__reduce__()
            return numpy2_reconstruct, args, state
        return NotImplemented


numpy2_core = types.ModuleType("numpy._core")
numpy2_multiarray = types.ModuleType("numpy._core.multiarray")
sys.modules["numpy._core"] = numpy2_core
sys.modules["numpy._core.multiarray"] = numpy2_multiarray


def numpy2_reconstruct(*args):
    return np.core.multiarray._reconstruct(*args)


numpy2_reconstruct.__module__ = "numpy._core.multiarray"
numpy2_reconstruct.__qualname__ = "_reconstruct"
numpy2_multiarray._reconstruct = numpy2_reconstruct


def save(path, data):
    with open(path, "wb") as f:
        np.save(f, data, allow_pickle=True)


def save_with(path, pickler_bytes):
    with open(path, "wb") as f:
        f.write(header_bytes())
        f.write(pickler_bytes)


def numpy2_p4(data):
    f = io.BytesIO()
    Numpy2Pickler(f, protocol=4).dump(np.array(data, dtype=object))
    return f.getvalue()


def python2_stream():
    """protocol 2 as a Python 2 writer makes it: {'conv1': {'weights': f4[2,2], 'bias': f4[2]}}."""
    out = bytearray(b"\x80\x02")
    memo = [0]

    def put():
        memo[0] += 1
        out.extend(b"q" + bytes([memo[0]]))
        return memo[0]

    def get(i):
        out.extend(b"h" + bytes([i]))

    def py2str(b):
        if len(b) < 256:
            out.extend(b"U" + bytes([len(b)]) + b)
        else:
            out.extend(b"T" + struct.pack("<i", len(b)) + b)
        return put()

    def ints(*vals):
        for v in vals:
            out.extend(b"K" + bytes([v]))

    def dtype_call(code, order, flags):
        """dtype(code, 0, 1) with its state; returns the memo index of the dtype."""
        py2str(code)
        ints(0, 1)  # align and copy as the ints 0 and 1
        out.extend(b"\x87")
        put()
        out.extend(b"R")
        index = put()
        out.extend(b"(")
        ints(3)
        py2str(order)
        out.extend(b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xff")
        ints(flags)
        out.extend(b"t")
        put()
        out.extend(b"b")
        return index

    out.extend(b"cnumpy.core.multiarray\n_reconstruct\n")
    reconstruct = put()
    out.extend(b"cnumpy\nndarray\n")
    ndarray = put()
    ints(0)
    out.extend(b"\x85")
    put()
    bee = py2str(b"b")
    out.extend(b"\x87")
    put()
    out.extend(b"R")
    put()
    out.extend(b"(")
    ints(1)
    out.extend(b")")
    out.extend(b"cnumpy\ndtype\n")
    dtype = put()
    dtype_call(b"O8", b"|", 63)
    out.extend(b"\x89]")
    put()
    out.extend(b"}")
    put()
    py2str(b"conv1")
    out.extend(b"}")
    put()
    out.extend(b"(")
    f4 = [None]
    for key, arr in (("weights", np.array([[1.0, -2.0], [0.25, 3.0]], np.float32)),
                     ("bias", np.array([7.0, 8.0], np.float32))):
        py2str(key.encode())
        get(reconstruct)
        get(ndarray)
        ints(0)
        out.extend(b"\x85")
        put()
        get(bee)
        out.extend(b"\x87")
        put()
        out.extend(b"R")
        put()
        out.extend(b"(")
        ints(1)
        ints(*arr.shape)
        out.extend({1: b"\x85", 2: b"\x86"}[arr.ndim])
        put()
        if f4[0] is None:
            get(dtype)
            f4[0] = dtype_call(b"f4", b"<", 0)
        else:
            get(f4[0])
        out.extend(b"\x89")
        py2str(arr.tobytes())  # raw float bytes, mostly outside ASCII
        out.extend(b"t")
        put()
        out.extend(b"b")
    out.extend(b"u")  # SETITEMS of the inner dict
    out.extend(b"s")  # SETITEM of the outer dict
    out.extend(b"a")  # APPEND to the item list
    out.extend(b"t")  # close the array state
    put()
    out.extend(b"b.")
    return bytes(out)


def check(directory):
    import glob
    for path in sorted(glob.glob(directory + "/*.npy")):
        d = np.load(path, allow_pickle=True).item()
        print(path)
        for node in d:
            for role, arr in d[node].items():
                print("  %s / %s: %s %s %s" % (node, role, arr.dtype, arr.shape, arr.ravel().tolist()))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        check(sys.argv[2])
        return
    out = "testdata/zidud/"
    save(out + "weights_p3.npy", weights())
    save_with(out + "weights_p4_numpy2.npy", numpy2_p4(weights()))
    save_with(out + "weights_p2.npy", pickle.dumps(np.array(weights(), dtype=object), protocol=2))
    save_with(out + "weights_py2.npy", python2_stream())
    many = {"node%03d" % i: {"bias": np.array([i], dtype=np.int32),
                             "weights": np.full((2,), i, dtype=np.float32)} for i in range(80)}
    save(out + "weights_many_nodes.npy", many)
    for protocol in (2, 4):
        save_with(out + "weights_many_nodes_p%d.npy" % protocol,
                  pickle.dumps(np.array(many, dtype=object), protocol=protocol))
    save(out + "plain_array.npy", np.arange(4, dtype=np.float32))
    # The Python 2 stream must fail under NumPy's default ASCII decoding and load with latin1,
    # as a Python 2 writer's file does.
    raised = False
    try:
        np.load(out + "weights_py2.npy", allow_pickle=True)
    except UnicodeError:
        raised = True
    assert raised
    py2 = np.load(out + "weights_py2.npy", allow_pickle=True, encoding="latin1").item()
    assert py2["conv1"]["weights"].tolist() == [[1.0, -2.0], [0.25, 3.0]], py2
    for name in ("weights_p3", "weights_p4_numpy2", "weights_p2"):
        if name == "weights_p4_numpy2":
            continue  # names a module this NumPy does not have
        d = np.load(out + name + ".npy", allow_pickle=True).item()
        assert d["bn/1"]["var"].tolist() == [[0, 1, 2], [3, 4, 5]], name


if __name__ == "__main__":
    main()
