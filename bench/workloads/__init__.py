"""One module per workload; each exposes run(ctx) -> list of result rows."""
