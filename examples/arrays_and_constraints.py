"""Variables, polynomial arrays and constraints: an assignment of 4 tasks to 3 machines."""

import kestrum

gen = kestrum.VariableGenerator()
q = gen.array("Binary", 4, 3)  # q[t, m] = 1 when task t runs on machine m
print(q)

cost = [3, 1, 2]
objective = sum(cost[m] * q[t, m] for t in range(4) for m in range(3))
print("objective:", objective)

# Every task on exactly one machine, at most two tasks per machine.
constraints = kestrum.one_hot(q, axis=1)
for m in range(3):
    constraints += kestrum.less_equal(q[:, m].sum(), 2)
print(constraints)

first = constraints[0]
print("penalty of the first constraint:", first.penalty)
print("satisfied by task 0 on machine 1:",
      first.is_satisfied({q[0, 0]: 0, q[0, 1]: 1, q[0, 2]: 0}))

m = gen.matrix("Binary", 3)
m.quadratic[0, 1] = 2
print(m.to_poly())
