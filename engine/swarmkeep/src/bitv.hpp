// A torrent's have-pieces bitfield as an object: the bits in memory, and for a
// stored bitfield the means to write them back (flush). The plain in-memory one is
// used whenever nothing is kept in the session folder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "bitfield.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::bitv {

class PieceBitfield {
public:
    virtual ~PieceBitfield() = default;

    // The bits, piece 0 first.
    [[nodiscard]] virtual const Bitfield& bits() const = 0;
    // Writable bits; changes reach storage only through flush(). The length must not
    // be changed.
    [[nodiscard]] virtual Bitfield& bits_mut() = 0;
    // Moves the object into a new box; this one is left empty.
    [[nodiscard]] virtual std::unique_ptr<PieceBitfield> into_boxed() && = 0;
    // The bytes that hold the bits (bit count / 8, rounded up).
    [[nodiscard]] std::span<const std::uint8_t> as_bytes() const { return bits().bytes(); }
    // Asks for the current bits to be stored; never waits for a disk.
    virtual base::Status flush() = 0;
    // The same for a copy of the bits taken earlier (of the same length): a caller
    // that made the copy's data durable first stores exactly what it made durable.
    virtual base::Status flush_bits(const Bitfield& snapshot) = 0;
};

// Bits kept in memory only; flush() does nothing.
class InMemoryBitfield final : public PieceBitfield {
public:
    explicit InMemoryBitfield(Bitfield bits) : m_bits(std::move(bits)) {}

    [[nodiscard]] const Bitfield& bits() const override { return m_bits; }
    [[nodiscard]] Bitfield& bits_mut() override { return m_bits; }
    [[nodiscard]] std::unique_ptr<PieceBitfield> into_boxed() && override {
        return std::make_unique<InMemoryBitfield>(std::move(m_bits));
    }
    base::Status flush() override { return {}; }
    base::Status flush_bits(const Bitfield&) override { return {}; }

private:
    Bitfield m_bits;
};

}  // namespace swarmkeep::bitv
