// Placeholder until the driver sources land.
