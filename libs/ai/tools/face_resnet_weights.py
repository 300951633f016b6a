"""Reads the quantised face-recognition weights of face-api (one .bin with its weights manifest).

Tensors are packed back to back in manifest order; a quantised tensor is uint8 with value
q * scale + min (in float32), the others are plain float32. Shared by the ONNX converter and by the
NumPy reference forward pass that checks it.
"""

import json
import os

import numpy as np


class Tensor:
    def __init__(self, name, shape, raw, scale=None, minimum=None):
        self.name = name
        self.shape = shape
        self.raw = raw  # uint8 when quantised, else float32
        self.scale = scale
        self.minimum = minimum

    @property
    def quantised(self):
        return self.scale is not None

    def values(self):
        """The float32 values, dequantised the way the graph does it (multiply, then add)."""
        if not self.quantised:
            return self.raw.astype(np.float32)
        q = self.raw.astype(np.float32)
        return q * np.float32(self.scale) + np.float32(self.minimum)


def read_weights(model_dir):
    manifest_path = os.path.join(model_dir, "face_recognition_model-weights_manifest.json")
    with open(manifest_path, "r", encoding="utf-8") as f:
        manifest = json.load(f)
    if len(manifest) != 1:
        raise ValueError("expected one weights group, found %d" % len(manifest))
    group = manifest[0]
    data = b""
    for path in group["paths"]:
        with open(os.path.join(model_dir, path), "rb") as f:
            data += f.read()
    tensors = {}
    offset = 0
    for entry in group["weights"]:
        shape = [int(d) for d in entry["shape"]]
        count = int(np.prod(shape)) if shape else 1
        quant = entry.get("quantization")
        if quant is not None:
            if quant.get("dtype") != "uint8":
                raise ValueError("%s: unsupported quantisation %s" % (entry["name"], quant.get("dtype")))
            nbytes = count
            raw = np.frombuffer(data, dtype=np.uint8, count=count, offset=offset).reshape(shape)
            tensor = Tensor(entry["name"], shape, raw, float(quant["scale"]), float(quant["min"]))
        else:
            if entry.get("dtype") != "float32":
                raise ValueError("%s: unsupported dtype %s" % (entry["name"], entry.get("dtype")))
            nbytes = count * 4
            raw = np.frombuffer(data, dtype="<f4", count=count, offset=offset).reshape(shape)
            tensor = Tensor(entry["name"], shape, raw)
        if offset + nbytes > len(data):
            raise ValueError("%s runs past the end of the weights" % entry["name"])
        tensors[entry["name"]] = tensor
        offset += nbytes
    if offset != len(data):
        raise ValueError("the manifest covers %d bytes of %d" % (offset, len(data)))
    return tensors


# The residual blocks in order: (name, kind) with kind "same" or "down".
BLOCKS = [
    ("conv32_1", "same"), ("conv32_2", "same"), ("conv32_3", "same"),
    ("conv64_down", "down"), ("conv64_1", "same"), ("conv64_2", "same"), ("conv64_3", "same"),
    ("conv128_down", "down"), ("conv128_1", "same"), ("conv128_2", "same"),
    ("conv256_down", "down"), ("conv256_1", "same"), ("conv256_2", "same"),
    ("conv256_down_out", "down"),
]

MEAN_RGB = (122.782, 117.001, 104.298)
INPUT_SIDE = 150
PRINT_DIM = 128
