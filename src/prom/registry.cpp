// Metrics registry and exposition (being built).
