// I2C1 as bus master: set-up, noise filters, memory write and read (one- or
// two-byte memory address), polled. The caller's time-out bounds the whole
// call: the wait for a free bus and every step of the transfer share it.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

namespace {

using namespace reg;

constexpr std::uint32_t max_chunk = 255;  // NBYTES is 8 bits wide

std::uint32_t isr(const I2cHandle* h) { return mmio::read32(h->instance + i2c::ISR); }

void reset_cr2(const I2cHandle* h) {
    mmio::clear32(h->instance + i2c::CR2, i2c::CR2_SADD | i2c::CR2_RD_WRN | i2c::CR2_NBYTES | i2c::CR2_RELOAD |
                                              i2c::CR2_AUTOEND | i2c::CR2_START | i2c::CR2_STOP);
}

// Clearing PE resets the transfer logic and every flag: the way back from a
// transfer that stalled.
void software_reset(const I2cHandle* h) {
    mmio::clear32(h->instance + i2c::CR1, i2c::CR1_PE);
    (void)mmio::read32(h->instance + i2c::CR1);
    mmio::set32(h->instance + i2c::CR1, i2c::CR1_PE);
}

class Transfer {
public:
    Transfer(I2cHandle* h, std::uint16_t dev, std::uint32_t start, std::uint32_t timeout)
        : h_(h), dev_(dev & i2c::CR2_SADD), timeout_(timeout), start_(start) {}

    // Programs CR2 for the first chunk of n bytes and sends (repeated) START.
    void begin(std::uint32_t n, bool read, bool autoend) {
        left_ = n;
        autoend_ = autoend;
        std::uint32_t cr2 = dev_ | i2c::CR2_START | chunk_bits();
        if (read) cr2 |= i2c::CR2_RD_WRN;
        mmio::write32(h_->instance + i2c::CR2, cr2);
    }

    // Before each byte: when a chunk is used up, wait for TCR and load the next.
    HalStatus next_byte() {
        if (chunk_ == 0) {
            if (const HalStatus s = wait(i2c::ISR_TCR); s != HalOk) return s;
            // START and STOP stay 0: this only continues the transfer.
            mmio::modify32(h_->instance + i2c::CR2,
                           i2c::CR2_NBYTES | i2c::CR2_RELOAD | i2c::CR2_AUTOEND | i2c::CR2_START | i2c::CR2_STOP,
                           chunk_bits());
        }
        --chunk_;
        --left_;
        return HalOk;
    }

    HalStatus send(std::uint8_t byte) {
        if (const HalStatus s = next_byte(); s != HalOk) return s;
        if (const HalStatus s = wait(i2c::ISR_TXIS); s != HalOk) return s;
        mmio::write32(h_->instance + i2c::TXDR, byte);
        return HalOk;
    }

    HalStatus receive(std::uint8_t& byte) {
        if (const HalStatus s = next_byte(); s != HalOk) return s;
        if (const HalStatus s = wait(i2c::ISR_RXNE); s != HalOk) return s;
        byte = static_cast<std::uint8_t>(mmio::read32(h_->instance + i2c::RXDR));
        return HalOk;
    }

    // Waits for a flag; a NACK or the time-out ends the transfer.
    HalStatus wait(std::uint32_t flag) {
        for (;;) {
            const std::uint32_t s = isr(h_);
            if (s & flag) return HalOk;
            if (s & i2c::ISR_NACKF) return nacked();
            if (expired()) return timed_out();
            mmio::cpu_relax();
        }
    }

    HalStatus finish() {
        if (const HalStatus s = wait(i2c::ISR_STOPF); s != HalOk) return s;
        mmio::write32(h_->instance + i2c::ICR, i2c::ICR_STOPCF);
        reset_cr2(h_);
        h_->state = HalStateReady;
        return HalOk;
    }

private:
    std::uint32_t chunk_bits() {
        chunk_ = left_ > max_chunk ? max_chunk : left_;
        std::uint32_t bits = chunk_ << i2c::CR2_NBYTES_pos;
        if (left_ > max_chunk) {
            bits |= i2c::CR2_RELOAD;
        } else if (autoend_) {
            bits |= i2c::CR2_AUTOEND;
        }
        return bits;
    }

    bool expired() const { return HAL_GetTick() - start_ > timeout_; }

    HalStatus nacked() {
        // After a NACK the peripheral sends STOP by itself.
        while (!(isr(h_) & i2c::ISR_STOPF)) {
            if (expired()) {
                software_reset(h_);
                break;
            }
            mmio::cpu_relax();
        }
        mmio::write32(h_->instance + i2c::ICR, i2c::ICR_NACKCF | i2c::ICR_STOPCF);
        // Drop a byte left in TXDR so it does not go out with the next transfer.
        mmio::write32(h_->instance + i2c::ISR, i2c::ISR_TXE);
        reset_cr2(h_);
        h_->errorCode |= I2cErrorNack;
        h_->state = HalStateReady;
        return HalError;
    }

    HalStatus timed_out() {
        software_reset(h_);
        reset_cr2(h_);
        h_->errorCode |= I2cErrorTimeout;
        h_->state = HalStateReady;
        return HalTimeout;
    }

    I2cHandle* h_;
    std::uint32_t dev_;
    std::uint32_t timeout_;
    std::uint32_t start_;
    std::uint32_t left_ = 0;
    std::uint32_t chunk_ = 0;
    bool autoend_ = false;
};

HalStatus check_request(I2cHandle* h, std::uint16_t memAddSize, const std::uint8_t* data, std::uint16_t size) {
    if (h == nullptr || h->instance == 0 || data == nullptr || size == 0) return HalError;
    if (memAddSize != I2cMemAdd8Bit && memAddSize != I2cMemAdd16Bit) return HalError;
    if (h->state != HalStateReady) return HalBusy;
    return HalOk;
}

// Waits for the bus to be free before a START.
HalStatus wait_bus_free(I2cHandle* h, std::uint32_t start, std::uint32_t timeout) {
    while (isr(h) & i2c::ISR_BUSY) {
        if (HAL_GetTick() - start > timeout) {
            h->errorCode |= I2cErrorTimeout;
            return HalBusy;
        }
        mmio::cpu_relax();
    }
    return HalOk;
}

HalStatus send_mem_address(Transfer& t, std::uint16_t memAddress, std::uint16_t memAddSize) {
    if (memAddSize == I2cMemAdd16Bit)
        if (const HalStatus s = t.send(static_cast<std::uint8_t>(memAddress >> 8)); s != HalOk) return s;
    return t.send(static_cast<std::uint8_t>(memAddress & 0xFFu));
}

}  // namespace

extern "C" {

HalStatus HAL_I2C_Init(I2cHandle* h) {
    if (h == nullptr || h->instance == 0) return HalError;
    const I2cInit& in = h->init;
    if (in.addressingMode != I2cAddressing7Bit && in.addressingMode != I2cAddressing10Bit) return HalError;
    if (h->state == HalStateReset) HAL_I2C_MspInit(h);
    h->state = HalStateBusy;
    const std::uint32_t base = h->instance;

    mmio::clear32(base + i2c::CR1, i2c::CR1_PE);
    mmio::write32(base + i2c::TIMINGR, in.timing & 0xF0FF'FFFFu);  // bits 27:24 are reserved

    std::uint32_t oar1 = 0;
    if (in.ownAddress1 != 0) {
        oar1 = i2c::OAR1_OA1EN | (in.ownAddress1 & i2c::OAR1_OA1);
        if (in.addressingMode == I2cAddressing10Bit) oar1 |= i2c::OAR1_OA1MODE;
    }
    mmio::write32(base + i2c::OAR1, 0);  // OA1 changes only while OA1EN is off
    mmio::write32(base + i2c::OAR1, oar1);

    std::uint32_t oar2 = 0;
    if (in.dualAddressMode == I2cEnable)
        oar2 = i2c::OAR2_OA2EN | (in.ownAddress2 & i2c::OAR2_OA2) |
               ((std::uint32_t{in.ownAddress2Masks} << 8) & i2c::OAR2_OA2MSK);
    mmio::write32(base + i2c::OAR2, 0);
    mmio::write32(base + i2c::OAR2, oar2);

    mmio::write32(base + i2c::CR2, in.addressingMode == I2cAddressing10Bit ? i2c::CR2_ADD10 : 0u);

    std::uint32_t cr1 = mmio::read32(base + i2c::CR1) & ~(i2c::CR1_GCEN | i2c::CR1_NOSTRETCH);
    if (in.generalCallMode == I2cEnable) cr1 |= i2c::CR1_GCEN;
    if (in.noStretchMode == I2cEnable) cr1 |= i2c::CR1_NOSTRETCH;
    mmio::write32(base + i2c::CR1, cr1);

    mmio::set32(base + i2c::CR1, i2c::CR1_PE);
    h->errorCode = I2cErrorNone;
    h->state = HalStateReady;
    return HalOk;
}

HalStatus HAL_I2CEx_ConfigAnalogFilter(I2cHandle* h, std::uint32_t analogFilter) {
    if (h == nullptr || h->instance == 0 || analogFilter > I2cAnalogFilterDisable) return HalError;
    if (h->state != HalStateReady) return HalBusy;
    const std::uint32_t base = h->instance;
    // The filters may change only while the peripheral is off.
    mmio::clear32(base + i2c::CR1, i2c::CR1_PE);
    mmio::modify32(base + i2c::CR1, i2c::CR1_ANFOFF, analogFilter == I2cAnalogFilterDisable ? i2c::CR1_ANFOFF : 0u);
    mmio::set32(base + i2c::CR1, i2c::CR1_PE);
    return HalOk;
}

HalStatus HAL_I2CEx_ConfigDigitalFilter(I2cHandle* h, std::uint32_t digitalFilter) {
    if (h == nullptr || h->instance == 0 || digitalFilter > 15) return HalError;
    if (h->state != HalStateReady) return HalBusy;
    const std::uint32_t base = h->instance;
    mmio::clear32(base + i2c::CR1, i2c::CR1_PE);
    mmio::modify32(base + i2c::CR1, i2c::CR1_DNF, digitalFilter << i2c::CR1_DNF_pos);
    mmio::set32(base + i2c::CR1, i2c::CR1_PE);
    return HalOk;
}

HalStatus HAL_I2C_Mem_Write(I2cHandle* h, std::uint16_t devAddress, std::uint16_t memAddress,
                            std::uint16_t memAddSize, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout) {
    if (const HalStatus s = check_request(h, memAddSize, data, size); s != HalOk) return s;
    const std::uint32_t start = HAL_GetTick();
    if (const HalStatus s = wait_bus_free(h, start, timeout); s != HalOk) return s;
    h->state = HalStateBusy;
    h->errorCode = I2cErrorNone;

    // Address and data go out in one write transfer, ended by an automatic STOP.
    Transfer t(h, devAddress, start, timeout);
    t.begin(std::uint32_t{memAddSize} + size, false, true);
    if (const HalStatus s = send_mem_address(t, memAddress, memAddSize); s != HalOk) return s;
    for (std::uint16_t i = 0; i < size; ++i)
        if (const HalStatus s = t.send(data[i]); s != HalOk) return s;
    return t.finish();
}

HalStatus HAL_I2C_Mem_Read(I2cHandle* h, std::uint16_t devAddress, std::uint16_t memAddress,
                           std::uint16_t memAddSize, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout) {
    if (const HalStatus s = check_request(h, memAddSize, data, size); s != HalOk) return s;
    const std::uint32_t start = HAL_GetTick();
    if (const HalStatus s = wait_bus_free(h, start, timeout); s != HalOk) return s;
    h->state = HalStateBusy;
    h->errorCode = I2cErrorNone;

    // Write the memory address without STOP (SCL held low at TC), then a
    // repeated START for the read, ended by an automatic STOP.
    Transfer t(h, devAddress, start, timeout);
    t.begin(memAddSize, false, false);
    if (const HalStatus s = send_mem_address(t, memAddress, memAddSize); s != HalOk) return s;
    if (const HalStatus s = t.wait(i2c::ISR_TC); s != HalOk) return s;
    t.begin(size, true, true);
    for (std::uint16_t i = 0; i < size; ++i)
        if (const HalStatus s = t.receive(data[i]); s != HalOk) return s;
    return t.finish();
}

}  // extern "C"
