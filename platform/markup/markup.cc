// placeholder until the markup library lands
