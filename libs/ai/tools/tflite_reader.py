"""A small reader of TensorFlow Lite flatbuffers: just the tables the converters need."""

import struct

import numpy as np

# Builtin operator codes of the TensorFlow Lite schema that the face models use.
BUILTIN = {
    0: "ADD", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D", 6: "DEQUANTIZE",
    9: "FULLY_CONNECTED", 14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL", 19: "RELU", 22: "RESHAPE",
    32: "CUSTOM", 34: "PAD", 39: "TRANSPOSE", 41: "SUB", 45: "STRIDED_SLICE", 49: "SPLIT", 54: "PRELU",
    1: "AVERAGE_POOL_2D", 21: "RELU6", 25: "SOFTMAX", 28: "TANH", 40: "MEAN", 42: "DIV", 43: "SQUEEZE",
}
TENSOR_TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}


class Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        vsize = struct.unpack_from("<H", buf, vtable)[0]
        self.fields = [struct.unpack_from("<H", buf, vtable + 4 + 2 * i)[0] for i in range((vsize - 4) // 2)]

    def _at(self, index):
        if index >= len(self.fields) or self.fields[index] == 0:
            return None
        return self.pos + self.fields[index]

    def scalar(self, index, fmt, default=0):
        at = self._at(index)
        return default if at is None else struct.unpack_from("<" + fmt, self.buf, at)[0]

    def _ref(self, at):
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, index):
        at = self._at(index)
        return None if at is None else Table(self.buf, self._ref(at))

    def vector(self, index, fmt):
        at = self._at(index)
        if at is None:
            return []
        start = self._ref(at)
        n = struct.unpack_from("<I", self.buf, start)[0]
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, start + 4))

    def bytes(self, index):
        at = self._at(index)
        if at is None:
            return b""
        start = self._ref(at)
        n = struct.unpack_from("<I", self.buf, start)[0]
        return bytes(self.buf[start + 4:start + 4 + n])

    def string(self, index):
        return self.bytes(index).decode("utf-8")

    def tables(self, index):
        at = self._at(index)
        if at is None:
            return []
        start = self._ref(at)
        n = struct.unpack_from("<I", self.buf, start)[0]
        return [Table(self.buf, self._ref(start + 4 + 4 * i)) for i in range(n)]


class Tensor:
    def __init__(self, name, shape, dtype, data):
        self.name = name
        self.shape = shape
        self.dtype = dtype
        self.data = data  # numpy array for constants, else None


class Operator:
    def __init__(self, op, inputs, outputs, options, custom_options):
        self.op = op
        self.inputs = inputs
        self.outputs = outputs
        self.options = options
        self.custom_options = custom_options


class Model:
    """The first subgraph of a .tflite file: its tensors (constants decoded), operators, inputs, outputs."""

    def __init__(self, data):
        buf = memoryview(bytes(data))
        root = Table(buf, struct.unpack_from("<I", buf, 0)[0])
        codes = []
        for code in root.tables(1):
            builtin = max(code.scalar(0, "b"), code.scalar(3, "i"))
            codes.append(code.string(1) if builtin == 32 else BUILTIN.get(builtin, "BUILTIN_%d" % builtin))
        buffers = [b.bytes(0) for b in root.tables(4)]
        graph = root.tables(2)[0]
        self.tensors = []
        for t in graph.tables(0):
            shape = t.vector(0, "i")
            dtype = TENSOR_TYPES[t.scalar(1, "b")]
            raw = buffers[t.scalar(2, "I")]
            value = np.frombuffer(raw, dtype=dtype).reshape(shape).copy() if raw else None
            self.tensors.append(Tensor(t.string(3), shape, dtype, value))
        self.inputs = graph.vector(1, "i")
        self.outputs = graph.vector(2, "i")
        self.operators = []
        for o in graph.tables(3):
            self.operators.append(Operator(codes[o.scalar(0, "I")], o.vector(1, "i"), o.vector(2, "i"),
                                           o.table(4), o.bytes(5)))


def flexbuffer_map(data):
    """The root map of a FlexBuffers blob (the custom options of TensorFlow Lite operators) as a dict
    of ints, floats and lists."""
    buf = bytes(data)

    def uint(pos, width):
        return int.from_bytes(buf[pos:pos + width], "little")

    def sint(pos, width):
        return int.from_bytes(buf[pos:pos + width], "little", signed=True)

    def flt(pos, width):
        return struct.unpack_from("<f" if width == 4 else "<d", buf, pos)[0]

    def key(pos):
        end = buf.index(b"\x00", pos)
        return buf[pos:end].decode("utf-8")

    def value(pos, parent_width, packed):
        kind, width = packed >> 2, 1 << (packed & 3)
        if kind == 0:
            return None
        if kind == 1:
            return sint(pos, parent_width)
        if kind == 2:
            return uint(pos, parent_width)
        if kind == 3:
            return flt(pos, parent_width)
        if kind == 26:  # bool
            return bool(uint(pos, parent_width))
        target = pos - uint(pos, parent_width)
        if kind == 4:
            return key(target)
        if kind == 5:
            return buf[target:target + uint(target - width, width)].decode("utf-8")
        if kind in (6, 7, 8):
            return {6: sint, 7: uint, 8: flt}[kind](target, width)
        if kind in (11, 12, 13):
            n = uint(target - width, width)
            read = {11: sint, 12: uint, 13: flt}[kind]
            return [read(target + i * width, width) for i in range(n)]
        if kind in (9, 10):
            n = uint(target - width, width)
            types = target + n * width
            items = [value(target + i * width, width, buf[types + i]) for i in range(n)]
            if kind == 10:
                return items
            keys_at = target - 3 * width
            keys_width = uint(target - 2 * width, width)
            keys_vec = keys_at - uint(keys_at, width)
            names = [key(keys_vec + i * keys_width - uint(keys_vec + i * keys_width, keys_width))
                     for i in range(n)]
            return dict(zip(names, items))
        raise ValueError("unsupported FlexBuffers type %d" % kind)

    root_width = buf[-1]
    root_type = buf[-2]
    return value(len(buf) - 2 - root_width, root_width, root_type)
