// Everything of the Level II decoding layer in one include.
#pragma once

#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/model.hpp"
#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "backends/nexrad/decode/volume.hpp"
