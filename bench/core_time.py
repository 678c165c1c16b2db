"""CPU time per start position of the fast scan (keldra_bench --scan), for
several builds or settings side by side: alternating rounds, each side's
fastest, a scan of a tenth of the positions subtracted (start-up, reading).

    python bench/core_time.py GENOME MINDN MAXDN THRESHOLD POSITIONS NAME=[ENV=VALUE:]BINARY...
"""
import os
import resource
import subprocess
import sys


def cpu_seconds(binary, env, genome, args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
    subprocess.run([binary, genome, "--scan", *args], env=dict(os.environ, **env), stdout=subprocess.DEVNULL,
                   check=True)
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before


def main():
    genome, mindn, maxdn, threshold, positions = sys.argv[1:6]
    sides = {}
    for spec in sys.argv[6:]:
        name, rest = spec.split("=", 1)
        env = {}
        if ":" in rest:
            setting, rest = rest.split(":", 1)
            key, value = setting.split("=", 1)
            env[key] = value
        sides[name] = (rest, env)
    big, small = int(positions), int(positions) // 10
    best = {(name, n): float("inf") for name in sides for n in (big, small)}
    for _ in range(int(os.environ.get("ROUNDS", "7"))):
        for name, (binary, env) in sides.items():
            for n in (big, small):
                best[(name, n)] = min(best[(name, n)],
                                      cpu_seconds(binary, env, genome, [mindn, maxdn, threshold, str(n)]))
    per = {name: (best[(name, big)] - best[(name, small)]) / (big - small) * 1e6 for name in sides}
    first = next(iter(sides))
    cells = " | ".join(f"{per[name]:.3f} ({per[name] / per[first]:.2f})" for name in sides)
    print(f"| {mindn},{maxdn} | {threshold} | {cells} |")


if __name__ == "__main__":
    main()
