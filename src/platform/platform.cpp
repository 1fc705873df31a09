// Portable parts of the platform layer live beside the backends.
