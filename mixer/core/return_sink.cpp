#include "return_sink.h"

#include <algorithm>

namespace tavrel {

void ReturnSink::push(const Return& r) {
    flush();
    if (m_count == 0 && m_ring.push(r)) return;
    // Sized so that this never happens; were it to, the object stays lent (freed
    // with the mixer) rather than the audio thread waiting.
    if (m_count < k_waiting) m_waiting[m_count++] = r;
}

void ReturnSink::flush() {
    int sent = 0;
    while (sent < m_count && m_ring.push(m_waiting[sent])) ++sent;
    std::copy(m_waiting + sent, m_waiting + m_count, m_waiting);
    m_count -= sent;
}

}  // namespace tavrel
