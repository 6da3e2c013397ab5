// What the benchmarks print beside their figures about the machine and the processor time
// behind them: the load average, and CPU seconds of this process, of the children it waited
// for (a peer run through execFileSync) and of children still running (korvo-ipc), all read
// from /proc so that both sides of a ratio are counted the same way.
import { readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";

const TICKS = 100; // USER_HZ, the unit of /proc's times on Linux

/** "load average 2.31 3.10 2.95 (1, 5, 15 min)" */
export function loadAverage() {
  return `load average ${loadavg()
    .map((l) => l.toFixed(2))
    .join(" ")} (1, 5, 15 min)`;
}

/** utime, stime, cutime and cstime of a process (all its threads), in seconds. */
function times(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return {
    own: (Number(f[11]) + Number(f[12])) / TICKS,
    children: (Number(f[13]) + Number(f[14])) / TICKS,
  };
}

/** The running children of this process whose command name begins with `name`. */
export function childPids(name) {
  const out = [];
  for (const task of readdirSync(`/proc/${process.pid}/task`)) {
    let list = "";
    try {
      list = readFileSync(`/proc/${process.pid}/task/${task}/children`, "utf8");
    } catch {
      continue;
    }
    for (const pid of list.split(" ").filter(Boolean))
      try {
        const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
        if (comm.startsWith(name.slice(0, 15))) out.push(Number(pid));
      } catch {
        // ended meanwhile
      }
  }
  return out;
}

/**
 * A processor-time clock: `read()` gives the CPU seconds used since it was made by this process
 * (`self`), by the children it has waited for since (`waited`, e.g. a peer's find, exiv2,
 * sqlite3), and by the running processes `pids` (`running`, e.g. korvo-ipc with its threads).
 */
export function cpuClock(pids = []) {
  const start = {
    self: process.cpuUsage(),
    waited: times(process.pid).children,
    running: pids.map((p) => times(p)),
  };
  return () => {
    const self = process.cpuUsage(start.self);
    const running = pids.reduce((sum, p, k) => {
      try {
        const t = times(p);
        return (
          sum +
          t.own -
          start.running[k].own +
          t.children -
          start.running[k].children
        );
      } catch {
        return sum;
      }
    }, 0);
    return {
      self: (self.user + self.system) / 1e6,
      waited: times(process.pid).children - start.waited,
      running,
    };
  };
}

/** "1.23 s CPU" of the parts given, summed. */
export const cpuText = (...seconds) =>
  `${seconds.reduce((a, b) => a + b, 0).toFixed(2)} s CPU`;
