// The shared precompiled headers' own targets compile this one empty source.
