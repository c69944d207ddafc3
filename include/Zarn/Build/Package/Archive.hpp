// The package archive helpers in one include: deterministic source tar, stored ZIP and safe tar extraction.
#pragma once

#include "Zarn/Build/Package/ArchiveExtract.hpp"
