// The source of the target that builds the precompiled header (see
// vumo_precompiled_headers in Vumo.cmake); it has no code of its own.
