"""A traveling-salesman model: einsum objective, one-hot constraints, and its
conversion into what a quadratic Binary solver accepts."""

import numpy as np

import kestrum

n = 5
rng = np.random.default_rng(0)
points = rng.random((n, 2))
d = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)

gen = kestrum.VariableGenerator()
q = gen.array("Binary", n + 1, n)  # q[t, c] = 1 when city c is visited at step t
q[-1, :] = q[0, :]                 # back to the start
objective = kestrum.einsum("ij,ki,kj->", d, q[:-1], q[1:])
constraints = kestrum.one_hot(q[:-1], axis=1) + kestrum.one_hot(q[:-1], axis=0)
model = objective + constraints
print(model.constraints)

qubo = model.to_unconstrained_poly()
print("QUBO terms:", len(qubo), "degree:", qubo.degree())

# What a solver of quadratic Binary polynomials without native constraints gets:
degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
intermediate, mapping = model.to_intermediate_model(degrees)
print("intermediate variables:", len(intermediate.get_variables()))
