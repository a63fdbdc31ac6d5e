"""A plain NumPy transcription of the isolation forest, used as the oracle that
the native module must equal node for node."""
import numpy as np


class ReferenceNode:
    def __init__(self, split_feature=None, split_value=None, size=None, left=None, right=None, height=0):
        self.split_feature = split_feature
        self.split_value = split_value
        self.size = size
        self.left = left
        self.right = right
        self.height = height

    def to_dict(self):
        return {
            "split_feature": self.split_feature,
            "split_value": self.split_value,
            "size": self.size,
            "height": self.height,
            "left": self.left.to_dict() if self.left is not None else None,
            "right": self.right.to_dict() if self.right is not None else None,
        }


class ReferenceForest:
    def __init__(self, n_estimators=100, max_samples=256, contamination=0.1, random_state=None):
        self.n_estimators = n_estimators
        self.max_samples = max_samples
        self.contamination = float(contamination)
        self.random_state = random_state
        self.trees = []
        self.threshold_ = None

    def _sample_feature_range(self, X, rng):
        n_features = X.shape[1]
        feature = rng.randint(0, n_features)
        return feature, X[:, feature].max(), X[:, feature].min()

    def _build_tree(self, X, height, max_height, rng):
        n_samples = X.shape[0]
        if height >= max_height or n_samples <= 1:
            return ReferenceNode(size=n_samples, height=height)
        feature, x_max, x_min = self._sample_feature_range(X, rng)
        if x_max == x_min:
            return ReferenceNode(size=n_samples, height=height)
        split_value = rng.uniform(x_min, x_max)
        mask = X[:, feature] < split_value
        X_left, X_right = X[mask], X[~mask]
        if len(X_left) == 0 or len(X_right) == 0:
            return ReferenceNode(size=n_samples, height=height)
        left = self._build_tree(X_left, height + 1, max_height, rng)
        right = self._build_tree(X_right, height + 1, max_height, rng)
        return ReferenceNode(split_feature=feature, split_value=split_value, size=n_samples,
                             left=left, right=right, height=height)

    def _compute_path_length(self, X, tree):
        paths = np.zeros(X.shape[0])
        for i in range(X.shape[0]):
            node = tree
            path_length = node.height
            while node.left is not None and node.right is not None:
                node = node.left if X[i, node.split_feature] < node.split_value else node.right
                path_length = node.height
            paths[i] = path_length + self._average_path_length(node.size)
        return paths

    @staticmethod
    def _average_path_length(n_samples):
        if n_samples <= 1:
            return 0.0
        return 2.0 * (np.log(n_samples - 1) + np.euler_gamma) - 2.0 * (n_samples - 1) / n_samples

    def fit(self, X):
        rng = np.random.RandomState(self.random_state)
        n_samples = X.shape[0]
        if isinstance(self.max_samples, float):
            n_samples_draw = int(self.max_samples * n_samples)
        else:
            n_samples_draw = min(self.max_samples, n_samples)
        max_height = int(np.ceil(np.log2(n_samples_draw)))
        self.trees = []
        for _ in range(self.n_estimators):
            sample_idx = rng.choice(n_samples, n_samples_draw, replace=False)
            self.trees.append(self._build_tree(X[sample_idx], 0, max_height, rng))
        return self

    def decision_function(self, X, normaliser_size=None):
        if not self.trees:
            raise ValueError("Call fit() before decision_function()")
        scores = np.zeros(X.shape[0])
        for tree in self.trees:
            scores += self._compute_path_length(X, tree)
        scores /= len(self.trees)
        scores /= self._average_path_length(self.max_samples if normaliser_size is None else normaliser_size)
        return -scores

    def predict(self, X, normaliser_size=None):
        scores = self.decision_function(X, normaliser_size)
        if self.threshold_ is None:
            self.threshold_ = np.percentile(scores, 100 * (1 - self.contamination))
        return np.where(scores <= self.threshold_, -1, 1)

    def to_dict(self):
        return {
            "n_estimators": self.n_estimators,
            "max_samples": self.max_samples,
            "contamination": self.contamination,
            "random_state": self.random_state,
            "threshold_": self.threshold_,
            "trees": [tree.to_dict() for tree in self.trees],
        }


def reference_from_node_mapping(mapping):
    """Rebuilds reference nodes from a node mapping, to score a changed tree."""
    if not mapping:
        return None
    return ReferenceNode(mapping["split_feature"], mapping["split_value"], mapping["size"],
                         reference_from_node_mapping(mapping["left"]),
                         reference_from_node_mapping(mapping["right"]), mapping["height"])
