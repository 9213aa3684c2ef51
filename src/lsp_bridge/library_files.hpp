// The watch of the library files the kept state loaded: their folders,
// watched with inotify, and their stamps.
#pragma once

#include "kept_layer.hpp"

#include <string>

namespace lsp::kept {

void watch_folder(Layer &L, const std::string &file);
bool folder_events(Layer &L);
bool library_changed(Layer &L);

}  // namespace lsp::kept
