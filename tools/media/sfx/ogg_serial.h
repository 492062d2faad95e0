// Gives every page of an Ogg stream one fixed serial number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::media {

// libsndfile picks the Ogg stream serial number from the clock, so two encodes of
// the same samples differ in the serial and in every page checksum. This rewrites
// the serial of every page of a single-stream file to `serial` and recomputes the
// page checksums, which makes the output depend on the samples alone. Returns an
// empty string on success, otherwise what is wrong with the data (which is then
// left in an unspecified state).
std::string set_ogg_serial(std::vector<unsigned char>& ogg, std::uint32_t serial);

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, not reflected, initial 0.
std::uint32_t ogg_crc(const unsigned char* data, std::size_t size);

}  // namespace tavrel::media
