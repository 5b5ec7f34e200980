// placeholder so the core has a source
