#!/usr/bin/python3
"""The face-print network written out in plain NumPy, straight from the HWIO weights.

It shares nothing with the ONNX graph but the weight reader, so the values it gives for a chip are
the known values the converted model is checked against.

Usage: face_resnet_reference.py MODEL_DIR CHIP.rgb   (150 x 150 x 3 bytes, RGB, rows top first)
Prints the 128 values, one per line.
"""

import sys

import numpy as np

from face_resnet_weights import BLOCKS, INPUT_SIDE, MEAN_RGB, read_weights


def conv(x, filters_hwio, bias, stride, pad):
    """x: H x W x C (float64); filters kh x kw x in x out."""
    if pad:
        x = np.pad(x, ((pad, pad), (pad, pad), (0, 0)))
    kh, kw, cin, cout = filters_hwio.shape
    h = (x.shape[0] - kh) // stride + 1
    w = (x.shape[1] - kw) // stride + 1
    out = np.zeros((h, w, cout))
    for i in range(kh):
        for j in range(kw):
            patch = x[i:i + stride * (h - 1) + 1:stride, j:j + stride * (w - 1) + 1:stride, :]
            out += patch @ filters_hwio[i, j]
    return out + bias


def conv_scale(t, x, prefix, stride, pad):
    y = conv(x, t[prefix + "/conv/filters"].values().astype(np.float64),
             t[prefix + "/conv/bias"].values().astype(np.float64), stride, pad)
    return y * t[prefix + "/scale/weights"].values() + t[prefix + "/scale/biases"].values()


def relu(x):
    return np.maximum(x, 0)


def forward(t, rgb):
    x = (rgb.astype(np.float64) - np.array(MEAN_RGB)) / 255.0
    x = relu(conv_scale(t, x, "conv32_down", 2, 0))
    h = (x.shape[0] - 3) // 2 + 1
    pooled = np.full((h, h, x.shape[2]), -np.inf)
    for i in range(3):
        for j in range(3):
            pooled = np.maximum(pooled, x[i:i + 2 * (h - 1) + 1:2, j:j + 2 * (h - 1) + 1:2, :])
    x = pooled
    for block, kind in BLOCKS:
        if kind == "same":
            y = relu(conv_scale(t, x, block + "/conv1", 1, 1))
            y = conv_scale(t, y, block + "/conv2", 1, 1)
            x = relu(y + x)
            continue
        y = relu(conv_scale(t, x, block + "/conv1", 2, 0))
        y = conv_scale(t, y, block + "/conv2", 1, 1)
        s = x.shape[0] // 2
        short = (x[0:2 * s:2, 0:2 * s:2] + x[1:2 * s:2, 0:2 * s:2] + x[0:2 * s:2, 1:2 * s:2] +
                 x[1:2 * s:2, 1:2 * s:2]) / 4
        if y.shape[2] > short.shape[2]:
            short = np.concatenate([short, np.zeros((s, s, y.shape[2] - short.shape[2]))], axis=2)
        if y.shape[0] < s:
            y = np.pad(y, ((0, s - y.shape[0]), (0, s - y.shape[1]), (0, 0)))
        x = relu(y + short)
    return x.mean(axis=(0, 1)) @ t["fc"].values().astype(np.float64)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: face_resnet_reference.py MODEL_DIR CHIP.rgb\n")
        return 2
    with open(argv[2], "rb") as f:
        chip = np.frombuffer(f.read(), dtype=np.uint8)
    if chip.size != INPUT_SIDE * INPUT_SIDE * 3:
        sys.stderr.write("the chip must be 150 x 150 RGB bytes\n")
        return 1
    values = forward(read_weights(argv[1]), chip.reshape(INPUT_SIDE, INPUT_SIDE, 3))
    for v in values:
        print("%.7g" % v)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
