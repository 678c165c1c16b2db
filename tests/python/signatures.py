"""Python functions with the module's signatures and qualified names: their
binding errors are the interpreter's own wording, which the module must
reproduce."""


class Engine:
    def __new__(mindn, maxdn, threshold=0.0, wrap=False):
        pass

    def predict(sequence):
        pass

    def stream(sequence, chunk=1024):
        pass


class Prediction:
    def __new__(start, end, kdscore, sequence, conformation):
        pass
