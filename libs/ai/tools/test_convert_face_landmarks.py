"""Tests of the face-landmark converter: the TensorFlow Lite and FlexBuffers readers against values known
from the shipped model, and the standard-operator forms of MediaPipe's three custom operators against
direct implementations of what those operators compute, evaluated by a small numpy interpreter.

The packed assets of the npm package are read from FACE_MESH_DIR when it is set (the build sets it)."""

import math
import os
import struct
import unittest

import numpy as np
from onnx import numpy_helper

import convert_face_landmarks as conv
import tflite_reader


# ---- a numpy evaluator of the few ONNX operators the custom-operator forms use ----

def grid_sample(x, grid):
    n, c, h, w = x.shape
    out = np.zeros((n, c) + grid.shape[1:3], np.float32)
    for i in range(grid.shape[1]):
        for j in range(grid.shape[2]):
            gx = (grid[0, i, j, 0] + 1) / 2 * (w - 1)
            gy = (grid[0, i, j, 1] + 1) / 2 * (h - 1)
            x0, y0 = math.floor(gx), math.floor(gy)
            fx, fy = gx - x0, gy - y0

            def at(yy, xx):
                return x[0, :, yy, xx] if 0 <= yy < h and 0 <= xx < w else np.zeros(c, np.float32)

            out[0, :, i, j] = ((1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                               fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1)))
    return out


def run(model, feeds):
    env = dict(feeds)
    for init in model.graph.initializer:
        env[init.name] = numpy_helper.to_array(init)
    for node in model.graph.node:
        a = {attr.name: attr for attr in node.attribute}
        i = [env[name] if name else None for name in node.input]
        op = node.op_type
        if op == "Identity":
            r = i[0]
        elif op in ("Add", "Sub", "Mul", "Div"):
            r = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide}[op](i[0], i[1])
        elif op == "Neg":
            r = -i[0]
        elif op == "Sqrt":
            r = np.sqrt(i[0])
        elif op == "MatMul":
            r = np.matmul(i[0], i[1])
        elif op == "Reshape":
            r = i[0].reshape(i[1])
        elif op == "Squeeze":
            r = np.squeeze(i[0], axis=tuple(i[1]))
        elif op == "Unsqueeze":
            r = np.expand_dims(i[0], axis=tuple(i[1]))
        elif op == "Transpose":
            r = np.transpose(i[0], a["perm"].ints)
        elif op == "Concat":
            r = np.concatenate(i, axis=a["axis"].i)
        elif op == "Gather":
            r = np.take(i[0], i[1], axis=a["axis"].i if "axis" in a else 0)
        elif op == "Slice":
            index = [slice(None)] * i[0].ndim
            for start, end, axis in zip(i[1], i[2], i[3]):
                index[axis] = slice(start, end)
            r = i[0][tuple(index)]
        elif op == "ReduceSum":
            r = np.sum(i[0], keepdims=bool(a["keepdims"].i)).reshape([1] * i[0].ndim if a["keepdims"].i else [])
        elif op in ("ReduceMax", "ReduceMin"):
            f = np.max if op == "ReduceMax" else np.min
            r = f(i[0], axis=tuple(a["axes"].ints), keepdims=bool(a["keepdims"].i))
        elif op == "GridSample":
            r = grid_sample(i[0], i[1])
        else:
            raise NotImplementedError(op)
        env[node.output[0]] = np.asarray(r, dtype=np.asarray(r).dtype)
    return [env[o.name] for o in model.graph.output]


# ---- what MediaPipe's operators compute, written out directly ----

def landmarks_to_matrix(points, left, right, subset, target, out_w, out_h, scale_x, scale_y):
    lx, ly = points[left, :2]
    rx, ry = points[right, :2]
    r = target - math.atan2(ry - ly, rx - lx)
    rot = np.array([[math.cos(r), -math.sin(r)], [math.sin(r), math.cos(r)]])
    p = np.array([rot @ points[k, :2] for k in subset])
    lo, hi = p.min(axis=0), p.max(axis=0)
    centre = np.array([[math.cos(-r), -math.sin(-r)], [math.sin(-r), math.cos(-r)]]) @ ((lo + hi) / 2)
    w, h = hi - lo

    def m4(a):
        return np.array(a, np.float64)

    t = m4([[1, 0, 0, centre[0]], [0, 1, 0, centre[1]], [0, 0, 1, 0], [0, 0, 0, 1]])
    q = -r
    t = t @ m4([[math.cos(q), -math.sin(q), 0, 0], [math.sin(q), math.cos(q), 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
    t = t @ m4([[scale_x * w / out_w, 0, 0, 0], [0, scale_y * h / out_h, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
    t = t @ m4([[1, 0, 0, -out_w / 2], [0, 1, 0, -out_h / 2], [0, 0, 1, 0], [0, 0, 0, 1]])
    return t


def transform_tensor_bilinear(feature_nhwc, m, out_h, out_w):
    _, h, w, c = feature_nhwc.shape
    xt = m[0].copy()
    yt = m[1].copy()
    xt[3] += xt[0] * 0.5 + xt[1] * 0.5 - 0.5
    yt[3] += yt[0] * 0.5 + yt[1] * 0.5 - 0.5
    out = np.zeros((1, out_h, out_w, c), np.float32)
    for oy in range(out_h):
        for ox in range(out_w):
            v = np.array([ox, oy, 0, 1], np.float64)
            tx, ty = xt @ v, yt @ v
            if tx < 0 or tx > w - 1 or ty < 0 or ty > h - 1:
                continue
            x0, y0 = math.floor(tx), math.floor(ty)
            fx, fy = tx - x0, ty - y0

            def at(yy, xx):
                return feature_nhwc[0, yy, xx] if 0 <= yy < h and 0 <= xx < w else 0

            out[0, oy, ox] = ((1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                              fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1)))
    return out


# ---- FlexBuffers blobs made by hand ----

def flex_options(ints, floats, vectors):
    """A FlexBuffers map of byte width 4 (keys sorted, as FlexBuffers requires)."""
    names = sorted(list(ints) + list(floats) + list(vectors))
    buf = bytearray()
    key_at = {}
    for n in names:
        key_at[n] = len(buf)
        buf += n.encode() + b"\0"
    vec_at = {}
    for n in names:
        if n in vectors:
            while len(buf) % 4:
                buf.append(0)
            buf += struct.pack("<I", len(vectors[n]))
            vec_at[n] = len(buf)
            buf += struct.pack("<%di" % len(vectors[n]), *vectors[n])
    while len(buf) % 4:
        buf.append(0)
    buf += struct.pack("<I", len(names))
    keys_vec = len(buf)
    for n in names:
        buf += struct.pack("<I", len(buf) - key_at[n])
    buf += struct.pack("<I", len(buf) - keys_vec) + struct.pack("<I", 4) + struct.pack("<I", len(names))
    values = len(buf)
    types = []
    for n in names:
        if n in ints:
            buf += struct.pack("<i", ints[n])
            types.append(1 << 2 | 2)
        elif n in floats:
            buf += struct.pack("<f", floats[n])
            types.append(3 << 2 | 2)
        else:
            buf += struct.pack("<I", len(buf) - vec_at[n])
            types.append(11 << 2 | 2)
    buf += bytes(types)
    buf += struct.pack("<I", len(buf) - values) + bytes([9 << 2 | 2, 4])
    return bytes(buf)


class FakeModel:
    """One operator of a TensorFlow Lite graph, held as the reader holds it."""

    def __init__(self, tensors, inputs, outputs, operators):
        self.tensors = tensors
        self.inputs = inputs
        self.outputs = outputs
        self.operators = operators


def tensor(name, shape, data=None):
    return tflite_reader.Tensor(name, shape, np.float32, data)


class FlexBuffersTest(unittest.TestCase):
    def test_reads_ints_floats_and_int_vectors(self):
        blob = flex_options({"output_height": 16, "left_rotation_idx": -3}, {"scale_x": 1.5},
                            {"subset_idxs": [33, 7, 163]})
        self.assertEqual(tflite_reader.flexbuffer_map(blob),
                         {"left_rotation_idx": -3, "output_height": 16, "scale_x": 1.5, "subset_idxs": [33, 7, 163]})


class SamePaddingTest(unittest.TestCase):
    def test_pads_as_tensorflow_does(self):
        cases = [  # size, kernel, stride -> before, after
            (192, 3, 1, 1, 1), (192, 3, 2, 0, 1), (96, 2, 2, 0, 0), (5, 3, 2, 1, 1), (4, 1, 1, 0, 0), (7, 5, 3, 2, 2), (8, 3, 2, 0, 1)]
        for size, kernel, stride, before, after in cases:
            with self.subTest(size=size, kernel=kernel, stride=stride):
                self.assertEqual(conv.same_pads(size, kernel, stride), (before, after))


class CustomOperatorsTest(unittest.TestCase):
    def convert_one(self, op_name, tensors, inputs, outputs, options, op_inputs, op_outputs):
        op = tflite_reader.Operator(op_name, op_inputs, op_outputs, None, options)
        return conv.Converter(FakeModel(tensors, inputs, outputs, [op])).convert()

    def test_landmarks_to_matrix(self):
        rng = np.random.default_rng(7)
        cases = [  # left, right, target rotation, scale, subset
            (33, 133, 0.0, 1.5, list(range(20, 60))), (61, 291, 0.3, 1.5, [61, 291, 0, 17]),
            (362, 263, -1.2, 2.0, [263, 249, 390, 373, 362])]
        for left, right, target, scale, subset in cases:
            with self.subTest(left=left, right=right, target=target):
                points = rng.uniform(0, 48, (468, 3)).astype(np.float32)
                options = flex_options({"left_rotation_idx": left, "right_rotation_idx": right, "output_height": 16,
                                        "output_width": 16}, {"scale_x": scale, "scale_y": scale,
                                                              "target_rotation_radians": target},
                                       {"subset_idxs": subset})
                model = self.convert_one("Landmarks2TransformMatrix", [tensor("p", [1, 468, 3]), tensor("m", [1, 4, 4])],
                                         [0], [1], options, [0], [1])
                (got,) = run(model, {"input": points[None]})
                want = landmarks_to_matrix(points.astype(np.float64), left, right, subset, target, 16, 16, scale, scale)
                np.testing.assert_allclose(got.reshape(4, 4), want, rtol=1e-4, atol=1e-3)

    def test_transform_tensor_bilinear(self):
        rng = np.random.default_rng(3)
        feature = rng.normal(size=(1, 12, 12, 4)).astype(np.float32)
        cases = [  # a matrix that keeps every sample inside the feature map
            np.array([[0.5, 0, 0, 2], [0, 0.5, 0, 3], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32),
            np.array([[0.4, -0.2, 0, 4], [0.2, 0.4, 0, 2.5], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32)]
        for m in cases:
            with self.subTest(m=m.tolist()):
                options = flex_options({"output_height": 8, "output_width": 8}, {}, {})
                model = self.convert_one("TransformTensorBilinear",
                                         [tensor("f", [1, 12, 12, 4]), tensor("m", [1, 4, 4], m[None]),
                                          tensor("o", [1, 8, 8, 4])], [0], [2], options, [0, 1], [2])
                (got,) = run(model, {"input": np.transpose(feature, (0, 3, 1, 2))})
                want = transform_tensor_bilinear(feature, m.astype(np.float64), 8, 8)
                # The converted graph keeps channels first; its output is flattened from [1, C, H, W].
                np.testing.assert_allclose(got.reshape(1, 4, 8, 8), np.transpose(want, (0, 3, 1, 2)), atol=1e-4)

    def test_transform_landmarks(self):
        m = np.array([[0.9, -0.3, 0, 5], [0.3, 0.9, 0, -2], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32)
        points = np.array([[[0, 0], [1, 0], [0, 2], [10, -4]]], np.float32)
        model = self.convert_one("TransformLandmarks", [tensor("p", [1, 4, 2]), tensor("m", [1, 4, 4], m[None]),
                                                        tensor("o", [1, 4, 2])], [0], [2], b"", [0, 1], [2])
        (got,) = run(model, {"input": points})
        want = [[5, -2], [5.9, -1.7], [4.4, -0.2], [15.2, -2.6]]
        np.testing.assert_allclose(got.reshape(4, 2), want, atol=1e-5)


@unittest.skipUnless(os.environ.get("FACE_MESH_DIR"), "FACE_MESH_DIR (the unpacked @mediapipe/face_mesh) is not set")
class ShippedModelTest(unittest.TestCase):
    def extract(self, name):
        d = os.environ["FACE_MESH_DIR"]
        return conv.extract_model(os.path.join(d, "face_mesh_solution_packed_assets.data"),
                                  os.path.join(d, "face_mesh_solution_packed_assets_loader.js"), name)

    def test_reads_the_plain_network(self):
        m = tflite_reader.Model(self.extract("face_landmark.tflite"))
        self.assertEqual({o.op for o in m.operators},
                         {"DEQUANTIZE", "CONV_2D", "DEPTHWISE_CONV_2D", "PRELU", "ADD", "MAX_POOL_2D", "PAD"})
        self.assertEqual(m.tensors[m.inputs[0]].shape, [1, 192, 192, 3])
        self.assertEqual([m.tensors[i].shape for i in m.outputs], [[1, 1, 1, 1404], [1, 1, 1, 1]])

    def test_reads_the_attention_networks_custom_options(self):
        m = tflite_reader.Model(self.extract("face_landmark_with_attention.tflite"))
        matrices = [tflite_reader.flexbuffer_map(o.custom_options) for o in m.operators
                    if o.op == "Landmarks2TransformMatrix"]
        self.assertEqual([(o["left_rotation_idx"], o["right_rotation_idx"]) for o in matrices],
                         [(61, 291), (33, 133), (362, 263)])
        self.assertEqual(matrices[1]["subset_idxs"][:9], [33, 7, 163, 144, 145, 153, 154, 155, 133])
        self.assertEqual(matrices[2]["subset_idxs"][:9], [263, 249, 390, 373, 374, 380, 381, 382, 362])
        self.assertEqual([len(o["subset_idxs"]) for o in matrices], [80, 71, 71])
        self.assertTrue(all(o["scale_x"] == 1.5 and o["output_width"] == 16 for o in matrices))

    def test_converts_to_standard_operators_only(self):
        for name, outputs in [("face_landmark.tflite", {"conv2d_21": 1404, "conv2d_31": 1}),
                              ("face_landmark_with_attention.tflite",
                               {"output_mesh_identity": 1404, "output_lips": 160, "output_left_eye": 142,
                                "output_right_eye": 142, "output_left_iris": 10, "output_right_iris": 10,
                                "conv_faceflag": 1})]:
            with self.subTest(name=name):
                model = conv.convert(self.extract(name))
                self.assertTrue(all(n.domain == "" for n in model.graph.node))
                self.assertEqual({n.op_type for n in model.graph.node} &
                                 {"Landmarks2TransformMatrix", "TransformTensorBilinear", "TransformLandmarks"}, set())
                got = {o.name: o.type.tensor_type.shape.dim[1].dim_value for o in model.graph.output}
                self.assertEqual(got, outputs)
                shape = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
                self.assertEqual(shape, [1, 3, 192, 192])


if __name__ == "__main__":
    unittest.main()
