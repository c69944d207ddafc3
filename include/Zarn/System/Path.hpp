// The file primitives of Zarn::FileSystem in one include: bounded reads, atomic replacement and
// symlink swap, advisory locks and no-follow timestamps (TempDir has its own header).
#pragma once

#include "Zarn/System/FileLock.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/System/ReplaceFile.hpp"
#include "Zarn/System/Timestamps.hpp"
