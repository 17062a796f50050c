"""The request the hosted annealing service client sends, written by a dry run.

A real solve is `client.solve(objective, constraints)` with a token and the
service's url; the dry run builds and checks the same request and writes it to
the request dump without contacting anything.
"""

import json
import os
import tempfile

import kestrum

gen = kestrum.VariableGenerator()
q = gen.array("Binary", 3, 3)
objective = (q * [[1, 2, 3], [2, 1, 2], [3, 2, 1]]).sum()
constraints = kestrum.one_hot(q, axis=1)

client = kestrum.TarnwellClient(token="my-access-token-0123")
client.parameters.timeout = 1000          # milliseconds, or a datetime.timedelta
client.parameters.outputs.num_outputs = 5
print(client)                             # the token is shown as ****0123

with tempfile.TemporaryDirectory() as folder:
    client.write_request_data = os.path.join(folder, "request.json")
    client.solve(objective, constraints, dry_run=True)
    with open(client.write_request_data) as file:
        request = json.load(file)
print(list(request))                      # ['outputs', 'timeout', 'constraints', 'polynomial']
print(request["constraints"][0]["condition"])

# The whole road as `solve` takes it: the model is converted for the client
# (the Integer variable n is encoded by Binary ones), then sent num_solves
# times; a dry run stops before sending and returns a result without solutions.
n = gen.scalar("Integer", bounds=(0, 3))
model = (q[0, :].sum() - n) ** 2 + n + kestrum.one_hot(q[0, :])
client.write_request_data = None          # the folder above is gone: no dump this time
result = kestrum.solve(model, client, num_solves=2, dry_run=True)
print(result.num_solves, len(result), result.intermediate.num_variables)
print(result.intermediate.mapping)       # n_0 as a sum of the new Binary variables
