/* The tracker firmware image: a little-endian header, extra header bytes and
 * the payload (SD, boot-loader and application images as one stream).
 *
 *   0  u16  not interpreted          12 u32 m_nSDSize
 *   2  u16  not interpreted          16 u16 m_nVersion (byte 16 minor, 17 major)
 *   4  u32  m_nAppSize               18 u16 not interpreted
 *   8  u32  m_nBootLoaderSize        20 u16 m_nInitValue
 *                                    22 u8  m_nExtraLength, extra bytes follow
 *   payload from 23 + m_nExtraLength: m_nSDSize + m_nBootLoaderSize + m_nAppSize bytes
 *
 * fillHeader copies the first 27 bytes of an image (which must hold at least
 * 27 bytes) and its header fields; it never reads further. The library itself
 * reads image files through a bounds-checked loader that rejects short or
 * inconsistent files. Callable from any thread.
 */
#ifndef KELTO_BLELINK_FIRMWAREIMAGE_H
#define KELTO_BLELINK_FIRMWAREIMAGE_H

#include "BLECommon.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_IMAGE_RAW_HEADER_BYTES 27

typedef struct CImageHeader_t {
  uint16_t m_nUnused0;
  uint16_t m_nUnused1;
  uint32_t m_nAppSize;
  uint32_t m_nBootLoaderSize;
  uint32_t m_nSDSize;
  uint16_t m_nVersion;
  uint16_t m_nUnused2;
  uint16_t m_nInitValue;
  uint8_t m_nExtraLength;
  uint32_t* m_pWords; /* not filled by the reader */
} CImageHeader_t;

/* NULL arguments: nothing happens. */
BLE_EXPORT void fillHeader(const uint8_t* image, uint8_t rawHeader[BLE_IMAGE_RAW_HEADER_BYTES],
                           CImageHeader_t* header);

#ifdef __cplusplus
}
#endif

#endif /* KELTO_BLELINK_FIRMWAREIMAGE_H */
