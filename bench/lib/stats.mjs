// Small statistics over repetitions: medians, percentiles, pairwise ratios.
export function quantile(values, q) {
    const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
    if (sorted.length === 0) return NaN;
    const at = (sorted.length - 1) * q;
    const low = Math.floor(at);
    const high = Math.ceil(at);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - low);
}

export const median = (values) => quantile(values, 0.5);

// Ratios of two series measured in the same repetitions, pair by pair, summarised by their median,
// so that a slow moment of the machine affects both sides of a pair alike.
export function pairedRatio(numerators, denominators) {
    const ratios = [];
    for (let i = 0; i < Math.min(numerators.length, denominators.length); i++) {
        if (denominators[i] > 0) ratios.push(numerators[i] / denominators[i]);
    }
    return { median: median(ratios), min: Math.min(...ratios), max: Math.max(...ratios), n: ratios.length };
}
