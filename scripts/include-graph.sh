#!/usr/bin/env bash
# Prints which folder of the player includes which (the layers the build
# checks in cmake/CheckLayers.cmake) and whether the folders form a cycle.
# Exits 1 on a cycle.
set -euo pipefail
cd "$(dirname "$0")/../player"
python3 - <<'PY'
import os, re, sys, collections
edges = collections.defaultdict(set)
for d, _, files in os.walk('.'):
    for f in files:
        if not f.endswith(('.h', '.cpp')):
            continue
        path = os.path.join(d, f)
        parts = os.path.normpath(path).split(os.sep)
        own = parts[0] if len(parts) > 1 else '(player)'
        for inc in re.findall(r'^\s*#\s*include\s*"([^"]+)"', open(path, encoding='utf-8').read(), re.M):
            if os.path.exists(os.path.join(d, inc)):
                target = os.path.normpath(os.path.join(d, inc)).split(os.sep)
            elif os.path.exists(inc):
                target = os.path.normpath(inc).split(os.sep)
            else:
                continue  # generated (forms, version) or a library's
            theirs = target[0] if len(target) > 1 else '(player)'
            if theirs != own:
                edges[own].add(theirs)
nodes = sorted(set(edges) | {t for ts in edges.values() for t in ts})
for n in nodes:
    print(f"{n:22} -> {', '.join(sorted(edges.get(n, ()))) or '-'}")
state, cycle = {}, []
def visit(n, stack):
    state[n] = 1
    for m in sorted(edges.get(n, ())):
        if state.get(m) == 1:
            cycle.extend(stack[stack.index(m):] + [n, m] if m in stack else [n, m])
            return True
        if m not in state and visit(m, stack + [n]):
            return True
    state[n] = 2
    return False
if any(visit(n, []) for n in nodes if n not in state):
    print("cycle:", " -> ".join(cycle))
    sys.exit(1)
print("no cycle")
PY
