#!/usr/bin/env python3
"""Turns MediaPipe's face-landmark networks (TensorFlow Lite, shipped inside the face_mesh npm package's
packed assets) into ONNX models with standard operators only, laid out channel-first.

The attention model's three custom operators become standard ones: the landmark-to-matrix step is a
few Gathers and reductions, the bilinear feature resampling a GridSample, and the point transform a
MatMul. The input is float32 [1, 3, 192, 192] RGB in 0..1; every output is flattened to [1, n].

usage: convert_face_landmarks.py PACKED_DATA LOADER_JS MODEL_NAME OUTPUT.onnx
"""

import json
import math
import re
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import tflite_reader

OPSET = 16


def extract_model(data_path, loader_path, name):
    """The bytes of one packed file, at the offsets the loader script lists."""
    text = open(loader_path, encoding="utf-8").read()
    match = re.search(r'"files":\s*(\[.*?\])', text, re.S)
    if not match:
        raise SystemExit("no file table in " + loader_path)
    for entry in json.loads(match.group(1)):
        if entry["filename"].endswith("/" + name):
            with open(data_path, "rb") as f:
                f.seek(entry["start"])
                return f.read(entry["end"] - entry["start"])
    raise SystemExit(name + " is not in " + loader_path)


def same_pads(size, kernel, stride):
    out = (size + stride - 1) // stride
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


class Converter:
    def __init__(self, model):
        self.m = model
        self.nodes = []
        self.inits = []
        self.consts = {}  # tensor index -> numpy value (constants and dequantised weights)
        self.counter = 0
        for i, t in enumerate(model.tensors):
            if t.data is not None:
                self.consts[i] = t.data

    def name(self, index):
        return "t%d" % index

    def fresh(self, hint):
        self.counter += 1
        return "%s_%d" % (hint, self.counter)

    def const(self, value, hint="c"):
        n = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value), n))
        return n

    def node(self, op, inputs, outputs=None, **attrs):
        outputs = outputs or [self.fresh(op.lower())]
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))
        return outputs[0]

    def activation(self, name, code, out):
        if code == 0:
            return self.node("Identity", [name], [out])
        if code == 1:
            return self.node("Relu", [name], [out])
        if code == 3:
            return self.node("Clip", [name, self.const(np.float32(0)), self.const(np.float32(6))], [out])
        raise ValueError("unsupported fused activation %d" % code)

    def shape(self, index):
        return self.m.tensors[index].shape

    def value(self, index):
        """A constant operand as ONNX initializer, or the computed tensor's name."""
        if index in self.consts:
            return self.const(self.consts[index].astype(np.float32), "k")
        return self.name(index)

    def convert(self):
        m = self.m
        for op in m.operators:
            handler = getattr(self, "op_" + op.op)
            handler(op)
        (inp,) = m.inputs
        graph_inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3] + self.shape(inp)[1:3])]
        self.nodes.insert(0, helper.make_node("Identity", ["input"], [self.name(inp)]))
        graph_outputs = []
        for index in m.outputs:
            out_name = m.tensors[index].name
            size = int(np.prod(self.shape(index)))
            self.node("Reshape", [self.name(index), self.const(np.array([1, size], np.int64))], [out_name])
            graph_outputs.append(helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, size]))
        graph = helper.make_graph(self.nodes, "face_landmarks", graph_inputs, graph_outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="corvane-face-landmarks")
        model.ir_version = 8
        onnx.checker.check_model(model)
        return model

    # Builtin operators (activations are channel-first [N, C, H, W]).

    def op_DEQUANTIZE(self, op):
        self.consts[op.outputs[0]] = self.consts[op.inputs[0]].astype(np.float32)

    def _conv(self, op, depthwise):
        o = op.options
        padding, stride_w, stride_h = o.scalar(0, "b"), o.scalar(1, "i"), o.scalar(2, "i")
        if depthwise:
            act, dil_w, dil_h = o.scalar(4, "b"), o.scalar(5, "i", 1), o.scalar(6, "i", 1)
        else:
            act, dil_w, dil_h = o.scalar(3, "b"), o.scalar(4, "i", 1), o.scalar(5, "i", 1)
        weights = self.consts[op.inputs[1]]
        in_shape = self.shape(op.inputs[0])
        if depthwise:
            w = np.transpose(weights, (3, 0, 1, 2))  # [1, H, W, C] -> [C, 1, H, W]
            group = in_shape[3]
        else:
            w = np.transpose(weights, (0, 3, 1, 2))  # [O, H, W, I] -> [O, I, H, W]
            group = 1
        kh, kw = w.shape[2], w.shape[3]
        if padding == 0:
            top, bottom = same_pads(in_shape[1], (kh - 1) * dil_h + 1, stride_h)
            left, right = same_pads(in_shape[2], (kw - 1) * dil_w + 1, stride_w)
        else:
            top = bottom = left = right = 0
        inputs = [self.name(op.inputs[0]), self.const(w.astype(np.float32), "w")]
        if len(op.inputs) > 2 and op.inputs[2] >= 0:
            inputs.append(self.const(self.consts[op.inputs[2]].astype(np.float32), "b"))
        conv = self.node("Conv", inputs, kernel_shape=[kh, kw], strides=[stride_h, stride_w],
                         dilations=[dil_h, dil_w], pads=[top, left, bottom, right], group=group)
        self.activation(conv, act, self.name(op.outputs[0]))

    def op_CONV_2D(self, op):
        self._conv(op, depthwise=False)

    def op_DEPTHWISE_CONV_2D(self, op):
        self._conv(op, depthwise=True)

    def op_PRELU(self, op):
        alpha = self.consts[op.inputs[1]].astype(np.float32)
        channels = alpha.shape[-1]
        slope = alpha.reshape(-1, channels)[0].reshape(channels, 1, 1)
        self.node("PRelu", [self.name(op.inputs[0]), self.const(slope, "slope")], [self.name(op.outputs[0])])

    def op_ADD(self, op):
        act = op.options.scalar(0, "b") if op.options else 0
        s = self.node("Add", [self.value(op.inputs[0]), self.value(op.inputs[1])])
        self.activation(s, act, self.name(op.outputs[0]))

    def op_MUL(self, op):
        act = op.options.scalar(0, "b") if op.options else 0
        s = self.node("Mul", [self.value(op.inputs[0]), self.value(op.inputs[1])])
        self.activation(s, act, self.name(op.outputs[0]))

    def op_MAX_POOL_2D(self, op):
        o = op.options
        padding, sw, sh, fw, fh, act = (o.scalar(0, "b"), o.scalar(1, "i"), o.scalar(2, "i"), o.scalar(3, "i"),
                                        o.scalar(4, "i"), o.scalar(5, "b"))
        in_shape = self.shape(op.inputs[0])
        if padding == 0:
            top, bottom = same_pads(in_shape[1], fh, sh)
            left, right = same_pads(in_shape[2], fw, sw)
        else:
            top = bottom = left = right = 0
        p = self.node("MaxPool", [self.name(op.inputs[0])], kernel_shape=[fh, fw], strides=[sh, sw],
                      pads=[top, left, bottom, right])
        self.activation(p, act, self.name(op.outputs[0]))

    def op_PAD(self, op):
        pads = self.consts[op.inputs[1]].astype(np.int64)  # [[n0, n1], [h0, h1], [w0, w1], [c0, c1]] (NHWC)
        order = [0, 3, 1, 2]
        onnx_pads = [pads[d][0] for d in order] + [pads[d][1] for d in order]
        self.node("Pad", [self.name(op.inputs[0]), self.const(np.array(onnx_pads, np.int64))],
                  [self.name(op.outputs[0])], mode="constant")

    def op_RESHAPE(self, op):
        src, dst = self.shape(op.inputs[0]), self.shape(op.outputs[0])
        # Only reshapes between tensors whose height and width are 1 occur, where the channel-first and
        # channel-last orders hold the values alike.
        for s in (src, dst):
            if len(s) == 4 and (s[1] != 1 or s[2] != 1):
                raise ValueError("reshape of a spatial tensor %s -> %s" % (src, dst))
        target = [dst[0], dst[3], 1, 1] if len(dst) == 4 else dst
        self.node("Reshape", [self.name(op.inputs[0]), self.const(np.array(target, np.int64))],
                  [self.name(op.outputs[0])])

    def op_STRIDED_SLICE(self, op):
        begin, end, strides = (self.consts[i] for i in op.inputs[1:4])
        shape = self.shape(op.inputs[0])
        if list(begin) != [0] * len(shape) or list(end) != list(shape) or list(strides) != [1] * len(shape):
            raise ValueError("only a whole-tensor slice is supported")
        self.node("Identity", [self.name(op.inputs[0])], [self.name(op.outputs[0])])

    # MediaPipe's custom operators, as standard ones.

    def op_Landmarks2TransformMatrix(self, op):
        o = tflite_reader.flexbuffer_map(op.custom_options)
        points = self.name(op.inputs[0])  # [1, 468, 3]
        xy = self.node("Slice", [points, self.const(np.array([0], np.int64)), self.const(np.array([2], np.int64)),
                                 self.const(np.array([2], np.int64))])  # [1, 468, 2]
        xy = self.node("Squeeze", [xy, self.const(np.array([0], np.int64))])  # [468, 2]
        pair = self.node("Gather", [xy, self.const(np.array([o["left_rotation_idx"], o["right_rotation_idx"]],
                                                               np.int64))], axis=0)
        d = self.node("Sub", [self.node("Gather", [pair, self.const(np.array(1, np.int64))], axis=0),
                              self.node("Gather", [pair, self.const(np.array(0, np.int64))], axis=0)])  # [2]
        norm = self.node("Sqrt", [self.node("ReduceSum", [self.node("Mul", [d, d])], keepdims=1)])  # [1]
        unit = self.node("Div", [d, norm])  # (cos a, sin a) of the eye (or mouth) line
        t = float(o["target_rotation_radians"])
        # rotation r = t - a: cos r = cos t cos a + sin t sin a, sin r = sin t cos a - cos t sin a.
        cs = self.node("MatMul", [unit, self.const(np.array([[math.cos(t), math.sin(t)],
                                                             [math.sin(t), -math.cos(t)]], np.float32))])
        c = self.node("Gather", [cs, self.const(np.array([0], np.int64))], axis=0)  # [1]
        s = self.node("Gather", [cs, self.const(np.array([1], np.int64))], axis=0)
        neg_s = self.node("Neg", [s])
        # R(r) applied to row vectors p: p @ [[c, s], [-s, c]].
        rot = self.node("Reshape", [self.node("Concat", [c, s, neg_s, c], axis=0),
                                    self.const(np.array([2, 2], np.int64))])
        subset = self.node("Gather", [xy, self.const(np.array(o["subset_idxs"], np.int64))], axis=0)
        rotated = self.node("MatMul", [subset, rot])  # [n, 2]
        hi = self.node("ReduceMax", [rotated], axes=[0], keepdims=0)
        lo = self.node("ReduceMin", [rotated], axes=[0], keepdims=0)
        size = self.node("Sub", [hi, lo])  # crop width, height
        middle = self.node("Mul", [self.node("Add", [hi, lo]), self.const(np.float32(0.5))])
        # Back by R(-r): row vector m @ [[c, -s], [s, c]].
        rot_inv = self.node("Transpose", [rot], perm=[1, 0])
        centre = self.node("MatMul", [self.node("Unsqueeze", [middle, self.const(np.array([0], np.int64))]),
                                      rot_inv])  # [1, 2]
        out_w, out_h = float(o["output_width"]), float(o["output_height"])
        scale = self.node("Mul", [size, self.const(np.array([o["scale_x"] / out_w, o["scale_y"] / out_h],
                                                              np.float32))])  # [2]
        sx = self.node("Gather", [scale, self.const(np.array([0], np.int64))], axis=0)
        sy = self.node("Gather", [scale, self.const(np.array([1], np.int64))], axis=0)
        # Linear part A = R(-r) diag(sx, sy): [[c sx, s sy], [-s sx, c sy]].
        a00 = self.node("Mul", [c, sx])
        a01 = self.node("Mul", [s, sy])
        a10 = self.node("Mul", [neg_s, sx])
        a11 = self.node("Mul", [c, sy])
        lin = self.node("Reshape", [self.node("Concat", [a00, a01, a10, a11], axis=0),
                                    self.const(np.array([2, 2], np.int64))])
        # Translation b = centre + A (-w/2, -h/2).
        half = self.const(np.array([[-out_w / 2.0], [-out_h / 2.0]], np.float32))
        b = self.node("Add", [self.node("Reshape", [centre, self.const(np.array([2, 1], np.int64))]),
                              self.node("MatMul", [lin, half])])  # [2, 1]
        zeros = self.const(np.zeros((2, 1), np.float32))
        top = self.node("Concat", [lin, zeros, b], axis=1)  # [2, 4]
        bottom = self.const(np.array([[0, 0, 1, 0], [0, 0, 0, 1]], np.float32))
        m4 = self.node("Concat", [top, bottom], axis=0)
        self.node("Reshape", [m4, self.const(np.array([1, 4, 4], np.int64))], [self.name(op.outputs[0])])

    def _affine_rows(self, matrix):
        """The [3, 2] matrix K with (x, y, 1) @ K = the first two rows of the 4x4 applied to (x, y, 0, 1)."""
        m = self.node("Reshape", [matrix, self.const(np.array([4, 4], np.int64))])
        rows = self.node("Slice", [m, self.const(np.array([0], np.int64)), self.const(np.array([2], np.int64)),
                                   self.const(np.array([0], np.int64))])  # [2, 4]
        cols = self.node("Gather", [rows, self.const(np.array([0, 1, 3], np.int64))], axis=1)  # [2, 3]
        return self.node("Transpose", [cols], perm=[1, 0])

    def op_TransformTensorBilinear(self, op):
        o = tflite_reader.flexbuffer_map(op.custom_options)
        out_h, out_w = int(o["output_height"]), int(o["output_width"])
        in_shape = self.shape(op.inputs[0])  # NHWC in the source model
        in_h, in_w = in_shape[1], in_shape[2]
        k = self._affine_rows(self.name(op.inputs[1]))
        # Sample positions: output pixel centres through the matrix, less half a pixel.
        ys, xs = np.meshgrid(np.arange(out_h, dtype=np.float32), np.arange(out_w, dtype=np.float32), indexing="ij")
        base = np.stack([xs.ravel() + 0.5, ys.ravel() + 0.5, np.ones(out_h * out_w, np.float32)], axis=1)
        pos = self.node("Sub", [self.node("MatMul", [self.const(base, "grid"), k]),
                                self.const(np.float32(0.5))])  # [hw, 2] in input pixels
        # align_corners=1: -1 and 1 are the centres of the first and last pixels.
        norm = self.node("Sub", [self.node("Mul", [pos, self.const(np.array([2.0 / (in_w - 1), 2.0 / (in_h - 1)],
                                                                             np.float32))]),
                                 self.const(np.float32(1.0))])
        grid = self.node("Reshape", [norm, self.const(np.array([1, out_h, out_w, 2], np.int64))])
        self.node("GridSample", [self.name(op.inputs[0]), grid], [self.name(op.outputs[0])], mode="bilinear",
                  padding_mode="zeros", align_corners=1)

    def op_TransformLandmarks(self, op):
        k = self._affine_rows(self.name(op.inputs[1]))
        points = self.node("Squeeze", [self.name(op.inputs[0]), self.const(np.array([0], np.int64))])  # [n, 2]
        n = self.shape(op.inputs[0])[1]
        ones = self.const(np.ones((n, 1), np.float32))
        moved = self.node("MatMul", [self.node("Concat", [points, ones], axis=1), k])
        self.node("Unsqueeze", [moved, self.const(np.array([0], np.int64))], [self.name(op.outputs[0])])


def convert(tflite_bytes):
    return Converter(tflite_reader.Model(tflite_bytes)).convert()


def main(argv):
    if len(argv) != 5:
        raise SystemExit(__doc__)
    data_path, loader_path, name, output = argv[1:]
    model = convert(extract_model(data_path, loader_path, name))
    onnx.save(model, output)


if __name__ == "__main__":
    main(sys.argv)
