// A start fetches credentials before its run exists, so the run's own "running" mark comes too late
// to stop a second start meanwhile. The guard is held from a start's first step until it has answered.
export class StartGuard {
  private held = false;

  // Told when the guard is taken and when it is let go.
  constructor(private readonly changed: () => void) {}

  isHeld(): boolean {
    return this.held;
  }

  // Runs `start` unless another start is under way; gives its value, or `idle` when it did not run.
  async run<T>(start: () => Promise<T>, idle: T): Promise<T> {
    if (this.held) return idle;
    this.held = true;
    this.changed();
    try {
      return await start();
    } finally {
      this.held = false;
      this.changed();
    }
  }
}
