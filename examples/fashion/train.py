#!/usr/bin/env python3
"""Trains the example's network and writes weights.bin; model.h describes that file.

Needs Debian's python3-torch and dataset-fashion-mnist. The example itself does not run this.
"""
import gzip
import pathlib
import struct

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

DATA = pathlib.Path("/usr/share/datasets/fashion-mnist")
EPOCHS, BATCH = 6, 128


def load(name):
    def read(kind, header_bytes):
        return np.frombuffer(gzip.open(DATA / f"{name}-{kind}-ubyte.gz").read(), np.uint8, offset=header_bytes)

    images = read("images-idx3", 16).reshape(-1, 1, 28, 28).astype(np.float32) / 255
    return torch.from_numpy(images), torch.from_numpy(read("labels-idx1", 8).astype(np.int64))


class Network(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(1, 32, 3, padding=1)
        self.second = nn.Conv2d(32, 64, 3, padding=1)
        self.depthwise = nn.Conv2d(64, 64, 3, padding=1, groups=64)
        self.pointwise = nn.Conv2d(64, 64, 1)
        self.classifier = nn.Conv2d(7 * 7 * 64, 10, 1)

    def forward(self, images):
        """Answers the output of each layer, then the residual sum."""
        first = F.relu(self.first(images))
        second = F.relu(self.second(F.max_pool2d(first, 2)))
        pooled = F.max_pool2d(second, 2)
        depthwise = F.relu(self.depthwise(pooled))
        pointwise = self.pointwise(depthwise)
        total = pooled + pointwise
        logits = self.classifier(total.permute(0, 2, 3, 1).reshape(len(images), -1, 1, 1))
        return first, second, depthwise, pointwise, logits, total

    def logits(self, images):
        return self(images)[4].flatten(1)


def train(network, images, labels):
    optimizer = torch.optim.AdamW(network.parameters(), weight_decay=0.05)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimizer, 5e-3, total_steps=EPOCHS * -(-len(images) // BATCH))
    for epoch in range(EPOCHS):
        for batch in torch.randperm(len(images)).split(BATCH):
            loss = F.cross_entropy(network.logits(images[batch]), labels[batch])
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            schedule.step()
        print(f"epoch {epoch + 1}: loss {loss:.3f}", flush=True)


def quantization(values):
    low, high = min(float(values.min()), 0), float(values.max())
    step = (high - low) / 255
    return struct.pack("<if", round(-low / step), step)


def layer_record(layer, outputs):
    weights = layer.weight.permute(2, 3, 1, 0).numpy()
    step = float(np.abs(weights).max()) / 127
    codes = (np.rint(weights / step) + 128).astype(np.uint8)
    return struct.pack("<if", 128, step) + quantization(outputs) + codes.tobytes() + layer.bias.numpy().tobytes()


torch.manual_seed(1)
network = Network()
training_images, training_labels = load("train")
train(network, training_images, training_labels)

network.requires_grad_(False)
images, labels = load("t10k")
accuracy = float((torch.cat([network.logits(batch) for batch in images.split(1000)]).argmax(1) == labels).float().mean())
print(f"float accuracy {accuracy:.2%}")

*outputs, total = network(training_images[:2000])
records = [layer_record(layer, output) for layer, output in zip(network.children(), outputs)]
contents = b"FMN1" + struct.pack("<f", accuracy) + b"".join(records) + quantization(total)
pathlib.Path(__file__).with_name("weights.bin").write_bytes(contents)
