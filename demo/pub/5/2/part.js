document.getElementById("demo-btn").addEventListener("click", function () { this.textContent = "Badge: /LOCATION/badge.png"; });
