// Services of the platform for the graph runtime and the API layer.
