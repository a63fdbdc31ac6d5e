"""A plain NumPy transcription of the discrepancy permutation test, used as the
oracle of the native module (tests) and as its peer (benchmark)."""
import numpy as np


def transcribed_cosine_kernel(Z, dtype=np.float32):
    norms = np.linalg.norm(Z, axis=1, keepdims=True)
    normalized = (Z / norms).astype(dtype)
    return normalized @ normalized.T


def transcribed_sq_from_labels(K, lab_x, n_x, lab_y, n_y):
    K_labx = K @ lab_x
    sum_x = lab_x.dot(K_labx)
    diag_x = np.sum(K.diagonal() * lab_x)
    K_laby = K @ lab_y
    sum_y = lab_y.dot(K_laby)
    diag_y = np.sum(K.diagonal() * lab_y)
    sum_xy = lab_x.dot(K_laby)
    sum_x_ij, sum_y_ij = sum_x - diag_x, sum_y - diag_y
    denom_x, denom_y = n_x * (n_x - 1), n_y * (n_y - 1)
    value = 0.0
    if denom_x > 0:
        value += sum_x_ij / denom_x
    if denom_y > 0:
        value += sum_y_ij / denom_y
    if n_x > 0 and n_y > 0:
        value -= 2 * sum_xy / (n_x * n_y)
    if value < 0:
        value = 0.0
    return value


def transcribed_test(X, Y, kernel="cosine", n_permutations=1000, random_state=None, subsample=None,
                     dtype=np.float32):
    """Returns (statistic, p-value, permuted statistics)."""
    if random_state is not None:
        np.random.seed(random_state)
    if subsample is not None:
        if len(X) > subsample:
            X = X[np.random.choice(len(X), subsample, replace=False)]
        if len(Y) > subsample:
            Y = Y[np.random.choice(len(Y), subsample, replace=False)]
    n_x, n_y = len(X), len(Y)
    Z = np.vstack([X, Y])
    N = n_x + n_y
    if callable(kernel):
        K = kernel(Z)
    elif kernel == "cosine":
        K = transcribed_cosine_kernel(Z, dtype=dtype)
    else:
        raise ValueError("Unknown kernel specified.")
    master_lab = np.zeros(N, dtype=dtype)
    master_lab[:n_x] = 1.0
    observed = np.sqrt(transcribed_sq_from_labels(K, master_lab, n_x, 1.0 - master_lab, n_y))
    permuted = []
    for _ in range(n_permutations):
        perm = np.random.permutation(N)
        lab_x = np.zeros(N, dtype=dtype)
        lab_x[perm[:n_x]] = 1.0
        permuted.append(np.sqrt(transcribed_sq_from_labels(K, lab_x, n_x, 1.0 - lab_x, n_y)))
    count = sum(statistic >= observed for statistic in permuted)
    return observed, (count + 1) / (n_permutations + 1), np.array(permuted, dtype=np.float64)
