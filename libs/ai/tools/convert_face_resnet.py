#!/usr/bin/python3
"""Builds the ONNX face-print network from face-api's quantised face-recognition weights.

Usage: convert_face_resnet.py MODEL_DIR OUTPUT.onnx

The network is dlib's face-recognition ResNet (input RGB 0..255, 150 x 150; output 128 raw values).
Quantised tensors stay uint8 in the file and are dequantised by the graph (Cast, Mul, Add), which
keeps the model small; filters are stored already turned from HWIO to ONNX's OIHW.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from face_resnet_weights import BLOCKS, INPUT_SIDE, MEAN_RGB, PRINT_DIM, read_weights


class Builder:
    def __init__(self, tensors):
        self.tensors = tensors
        self.used = set()
        self.nodes = []
        self.initializers = []
        self.counter = 0

    def fresh(self, hint):
        self.counter += 1
        return "%s_%d" % (hint, self.counter)

    def node(self, op, inputs, hint, **attrs):
        out = self.fresh(hint)
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def const(self, array, hint):
        name = self.fresh(hint)
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def weight(self, name, layout):
        """The float value of a stored tensor, reshaped by `layout` ("oihw", "channel", "plain")."""
        t = self.tensors[name]
        self.used.add(name)
        raw = t.raw
        if layout == "oihw":
            raw = np.ascontiguousarray(raw.transpose(3, 2, 0, 1))
        elif layout == "channel":
            raw = raw.reshape(1, -1, 1, 1)
        safe = name.replace("/", "_")
        if not t.quantised:
            return self.const(np.ascontiguousarray(raw, dtype=np.float32), safe)
        q = self.const(np.ascontiguousarray(raw, dtype=np.uint8), safe + "_q")
        as_float = self.node("Cast", [q], safe + "_f", to=TensorProto.FLOAT)
        scale = self.const(np.array(t.scale, dtype=np.float32), safe + "_scale")
        minimum = self.const(np.array(t.minimum, dtype=np.float32), safe + "_min")
        scaled = self.node("Mul", [as_float, scale], safe + "_scaled")
        return self.node("Add", [scaled, minimum], safe)

    def conv_scale(self, x, prefix, stride, pad):
        filters = self.weight(prefix + "/conv/filters", "oihw")
        bias = self.weight(prefix + "/conv/bias", "plain")
        y = self.node("Conv", [x, filters, bias], prefix.replace("/", "_") + "_conv",
                      strides=[stride, stride], pads=[pad] * 4)
        w = self.weight(prefix + "/scale/weights", "channel")
        b = self.weight(prefix + "/scale/biases", "channel")
        y = self.node("Mul", [y, w], prefix.replace("/", "_") + "_scale_w")
        return self.node("Add", [y, b], prefix.replace("/", "_") + "_scale_b")


def channels_of(tensors, block):
    return tensors[block + "/conv1/conv/filters"].shape[2], tensors[block + "/conv1/conv/filters"].shape[3]


def build(tensors):
    b = Builder(tensors)
    x = "input"
    mean = b.const(np.array(MEAN_RGB, dtype=np.float32).reshape(1, 3, 1, 1), "mean_rgb")
    x = b.node("Sub", [x, mean], "centred")
    x = b.node("Div", [x, b.const(np.array(255.0, dtype=np.float32), "two_five_five")], "normalised")
    x = b.conv_scale(x, "conv32_down", 2, 0)
    x = b.node("Relu", [x], "conv32_down_relu")
    x = b.node("MaxPool", [x], "pool", kernel_shape=[3, 3], strides=[2, 2])
    side = ((INPUT_SIDE - 7) // 2 + 1 - 3) // 2 + 1
    for block, kind in BLOCKS:
        cin, cout = channels_of(tensors, block)
        if kind == "same":
            y = b.conv_scale(x, block + "/conv1", 1, 1)
            y = b.node("Relu", [y], block + "_relu1")
            y = b.conv_scale(y, block + "/conv2", 1, 1)
            x = b.node("Relu", [b.node("Add", [y, x], block + "_add")], block + "_out")
            continue
        y = b.conv_scale(x, block + "/conv1", 2, 0)
        y = b.node("Relu", [y], block + "_relu1")
        y = b.conv_scale(y, block + "/conv2", 1, 1)
        conv_side = (side - 3) // 2 + 1
        short_side = side // 2
        shortcut = b.node("AveragePool", [x], block + "_short", kernel_shape=[2, 2], strides=[2, 2])
        if cout != cin:
            # Zero channels appended to the shortcut where the block doubles the width.
            pads = b.const(np.array([0, 0, 0, 0, 0, cout - cin, 0, 0], dtype=np.int64), block + "_cpad")
            shortcut = b.node("Pad", [shortcut, pads], block + "_short_wide", mode="constant")
        if conv_side != short_side:
            if conv_side + 1 != short_side:
                raise ValueError("%s: conv side %d against shortcut %d" % (block, conv_side, short_side))
            # One zero row at the bottom and one zero column at the right of the conv branch.
            pads = b.const(np.array([0, 0, 0, 0, 0, 0, 1, 1], dtype=np.int64), block + "_spad")
            y = b.node("Pad", [y, pads], block + "_conv_padded", mode="constant")
        x = b.node("Relu", [b.node("Add", [y, shortcut], block + "_add")], block + "_out")
        side = short_side
    x = b.node("GlobalAveragePool", [x], "mean_hw")
    x = b.node("Flatten", [x], "flat", axis=1)
    fc = b.weight("fc", "plain")
    out = "embedding"
    b.nodes.append(helper.make_node("MatMul", [x, fc], [out], name="fc_matmul"))
    unused = set(tensors) - b.used
    if unused:
        raise ValueError("weights not used by the graph: %s" % sorted(unused))
    graph = helper.make_graph(
        b.nodes, "face_resnet",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, INPUT_SIDE, INPUT_SIDE])],
        [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, PRINT_DIM])],
        b.initializers)
    model = helper.make_model(graph, producer_name="corvane-convert-face-resnet",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: convert_face_resnet.py MODEL_DIR OUTPUT.onnx\n")
        return 2
    model = build(read_weights(argv[1]))
    tmp = argv[2] + ".tmp"
    onnx.save(model, tmp)
    import os
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
