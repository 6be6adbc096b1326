"""Stand-in for the separately installed code-injection test server: a
`Server` that records how it was made and started."""
servers = []


class Server:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.started = False
        servers.append(self)

    def start(self):
        self.started = True
